/*
 * Takes paths apart as plain text; only itemExists asks the file system. The views returned point
 * into the caller's text, which must outlive them.
 */
#include "shared/foundation/QMPathComponents.h"

#include <sys/stat.h>

namespace qm::pathcomponents {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        // For "/a//b/" the empty stretches at 0 and 3 are skipped, leaving "a" and "b".
        start = end + 1;
    }
    return parts;
}

std::string_view componentExtension(std::string_view component) {
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return component.substr(dot + 1);
}

std::string_view pathExtension(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return componentExtension(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // "/a//b" cuts to "/a/", and the loop below trims that to "/a". For "/a" nothing is left,
    // which stands for the root.
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string("/") : std::string(parent);
}

bool itemExists(const std::string& path) {
    // Any failure of stat reads as absent, a dangling link or an unsearchable folder included.
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace qm::pathcomponents
