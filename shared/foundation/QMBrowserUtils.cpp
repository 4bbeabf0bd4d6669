/*
 * Decides from path texts alone whether a process opening a file is a browser loading an
 * extension, and collects the script files below an extension folder. The suffix lists in the
 * header drive both jobs, and their comparison is exact, including case. Only the folder listing
 * touches the file system, through a directory walker.
 */
#include "shared/foundation/QMBrowserUtils.h"

#include <algorithm>
#include <cstdint>

#include "shared/foundation/QMDirectoryWalker.h"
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
    // A js file counts only with an "/Extensions/" folder somewhere in its path, since scripts are
    // common elsewhere; an xpi file needs no such folder.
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
    // No count can exceed SIZE_MAX, so the limit is never hit and the empty fallback only
    // satisfies the type.
    return getChromiumExtensionFiles(extensionDirectoryPath, SIZE_MAX).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> QMBrowserUtils::getChromiumExtensionFiles(
    const std::string& extensionDirectoryPath, std::size_t maximumEntries) {
    std::vector<std::string> files;
    // A folder that cannot be read is skipped and the walk goes on with its
    // siblings; links are listed, never followed, nor is a link put in a
    // folder's place once the folder was listed.
    auto walker = QMDirectoryWalker::open(extensionDirectoryPath);
    if (!walker) return files;
    std::size_t entries = 0;
    while (auto path = walker->next()) {
        // Folders and files of other kinds count too. With a limit of 2, two entries still give a
        // list, while the third gives none and drops the scripts found so far.
        if (++entries > maximumEntries) return std::nullopt;
        if (isChromiumExtensionFile(pathcomponents::pathExtension(*path))) files.push_back(std::move(*path));
    }
    return files;
}

}  // namespace qm
