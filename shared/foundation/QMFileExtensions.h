#pragma once

#include <array>
#include <string_view>
#include <unordered_set>

namespace qm {

// File-name suffixes, compared exactly, case included.
struct QMFileExtensions {
    // Folder suffixes that mark a bundle.
    inline static const std::unordered_set<std::string_view> MacOSBundleExtensions{
        "app",  "bundle",      "systemextension", "kext",      "appex", "dext",     "compareToolSupport",
        "xpc",  "framework",   "mdimporter",      "component", "wdgt",  "axbundle", "saver",
        "osax", "loginPlugin", "driver",          "plugin"};

    // Installer package suffixes.
    static constexpr std::array<std::string_view, 2> PackageExtensions{"pkg", "mpkg"};
};

struct QMFilePaths {
    static constexpr std::string_view InstallerAppPath = "/System/Library/CoreServices/Installer.app";
    static constexpr std::string_view InstallerCommandLine = "/usr/sbin/installer";
};

}  // namespace qm
