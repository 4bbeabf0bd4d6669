#include "shared/foundation/QMBrowserUtils.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "shared/foundation/QMPathComponents.h"

namespace qm {
namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

QMBrowserType QMBrowserUtils::getBrowserTypeForOpenExtensionFile(std::string_view processExecutablePath,
                                                                 std::string_view filePath) {
    const std::string_view extension = pathcomponents::pathExtension(filePath);
    if (extension.empty()) return QMBrowserType::none;
    if (isFirefoxExtensionFile(extension) && processExecutablePath.ends_with("firefox")) {
        return QMBrowserType::firefox;
    }
    if (isChromiumExtensionFile(extension) && filePath.find("/Extensions/") != std::string_view::npos) {
        for (const std::string_view browser : ChromiumBrowserExecutables) {
            if (processExecutablePath.ends_with(browser)) return QMBrowserType::chromium;
        }
    }
    return QMBrowserType::none;
}

bool QMBrowserUtils::isFirefoxExtensionFile(std::string_view extension) {
    return contains(FirefoxExtensions, extension);
}

bool QMBrowserUtils::isChromiumExtensionFile(std::string_view extension) {
    return contains(ChromiumExtensions, extension);
}

bool QMBrowserUtils::isBrowserExtensionFile(std::string_view extension) {
    return contains(BrowserExtensions, extension);
}

std::vector<std::string> QMBrowserUtils::getChromiumExtensionFiles(
    const std::string& extensionDirectoryPath) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    // One open folder per level, walked depth first with each folder's
    // contents right after it. A folder that cannot be read, or stops being
    // readable part way, is skipped and the walk goes on with its siblings.
    std::vector<fs::directory_iterator> open;
    std::error_code error;
    open.emplace_back(extensionDirectoryPath, error);
    if (error) return files;
    while (!open.empty()) {
        fs::directory_iterator& current = open.back();
        if (current == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::directory_entry entry = *current;
        current.increment(error);
        if (error) {
            current = fs::directory_iterator();
            error.clear();
        }

        std::string path = entry.path().string();
        if (isChromiumExtensionFile(pathcomponents::pathExtension(path))) files.push_back(std::move(path));
        // Symbolic links are listed, never followed.
        if (entry.symlink_status(error).type() == fs::file_type::directory) {
            fs::directory_iterator inside(entry.path(), error);
            if (!error) open.push_back(std::move(inside));
        }
        error.clear();
    }
    return files;
}

}  // namespace qm
