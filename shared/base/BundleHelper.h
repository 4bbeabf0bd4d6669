#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// An application bundle's identity, from its "Contents/Info.plist".
struct InfoPlist {
    std::string executablePath;
    std::string executableName;
    std::optional<std::string> versionShort;
    std::optional<std::string> buildNumber;
    std::optional<std::string> bundleId;

    bool operator==(const InfoPlist&) const = default;
};

// Bundle paths here are paths the agent judges, so they are used as given.
class BundleHelper {
  public:
    BundleHelper() = delete;

    // None when the Info.plist cannot be read (one larger than an Info.plist
    // may be is not read at all: the agent reads bundles in folders a user
    // writes), lacks a text
    // "CFBundleExecutable" (or one that is not a plain file name), or the
    // executable is not in "Contents/MacOS/".
    static std::optional<InfoPlist> getInfoPlist(const std::string& bundlePath);
    static std::optional<std::string> getExecutablePath(const std::string& bundlePath);
    // The program the XPC launcher is about to become, read from its first
    // argument; any other path unchanged.
    static std::string resolveXpcproxyPath(const std::string& executablePath,
                                           const std::vector<std::string>& arguments);
    // The same without a copy: one of the two arguments.
    static const std::string& xpcproxyProgramPath(const std::string& executablePath,
                                                  const std::vector<std::string>& arguments);
    // The XPC launcher's own path: the one path whose program its arguments
    // name.
    static constexpr std::string_view xpcproxyPath = "/usr/libexec/xpcproxy";
};

}  // namespace qm
