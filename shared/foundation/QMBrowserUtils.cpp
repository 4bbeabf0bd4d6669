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
    std::error_code error;
    fs::recursive_directory_iterator walk(extensionDirectoryPath,
                                          fs::directory_options::skip_permission_denied, error);
    if (error) return files;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) {
            // An unreadable entry is skipped; the walk goes on with its siblings.
            error.clear();
            continue;
        }
        const std::string path = walk->path().string();
        if (isChromiumExtensionFile(pathcomponents::pathExtension(path))) files.push_back(path);
    }
    return files;
}

}  // namespace qm
