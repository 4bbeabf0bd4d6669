#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class QMBrowserType { none, firefox, chromium };

// Browser extension files: which browser opens one, and the script files of
// an extension folder.
struct QMBrowserUtils {
    static constexpr std::array<std::string_view, 1> FirefoxExtensions{"xpi"};
    static constexpr std::array<std::string_view, 1> ChromiumExtensions{"js"};
    static constexpr std::array<std::string_view, 2> BrowserExtensions{"xpi", "js"};
    // What the executable path of a Chromium-family browser ends with.
    static constexpr std::array<std::string_view, 5> ChromiumBrowserExecutables{
        "Google Chrome", "Microsoft Edge", "Opera", "Brave Browser", "Vivaldi"};

    static QMBrowserType getBrowserTypeForOpenExtensionFile(std::string_view processExecutablePath,
                                                            std::string_view filePath);

    // Each takes a suffix without its dot, not a path.
    static bool isFirefoxExtensionFile(std::string_view extension);
    static bool isChromiumExtensionFile(std::string_view extension);
    static bool isBrowserExtensionFile(std::string_view extension);

    // The Chromium script files anywhere under the folder, in the order of the
    // walk (hidden files included, unreadable parts skipped).
    static std::vector<std::string> getChromiumExtensionFiles(const std::string& extensionDirectoryPath);
    // The same for a caller that waits on the walk: none once the walk has
    // passed `maximumEntries` entries of any kind, where it stops.
    static std::optional<std::vector<std::string>> getChromiumExtensionFiles(
        const std::string& extensionDirectoryPath, std::size_t maximumEntries);
    // What a decision walks of an extension's folder: extensions hold
    // hundreds of files, the largest a few thousand, and the folder's owner
    // may put millions in it.
    static constexpr std::size_t maximumDecisionExtensionEntries = 20'000;
};

}  // namespace qm
