#include "shared/base/BundleHelper.h"

#include <sys/stat.h>

#include "platform/defaults/QMPropertyListReader.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMPropertyList.h"

namespace qm {

namespace {

bool fileExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::optional<std::string> textOf(const propertylist::Node& dictionary, const char* key) {
    const propertylist::Node* value = dictionary.find(key);
    const auto text = value ? value->text() : std::nullopt;
    if (!text) return std::nullopt;
    return std::string(*text);
}

// The name comes from a file anyone may have written; one that names a
// folder or climbs out of "Contents/MacOS/" would point the agent elsewhere.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::optional<InfoPlist> BundleHelper::getInfoPlist(const std::string& bundlePath) {
    // The bundle may be a user's: its list is read within its owner's share
    // of the budget that every read of a user's list shares, and read no
    // further than the few texts taken from it.
    std::optional<propertylist::SharedReadHold> hold;
    std::optional<propertylist::Node> dictionary;
    try {
        dictionary = readUsersList(bundlePath + "/Contents/Info.plist", hold);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!dictionary->isDictionary()) return std::nullopt;
    auto executableName = textOf(*dictionary, "CFBundleExecutable");
    if (!executableName || !isPlainFileName(*executableName)) return std::nullopt;

    InfoPlist info;
    info.executablePath = bundlePath + "/Contents/MacOS/" + *executableName;
    info.executableName = std::move(*executableName);
    info.versionShort = textOf(*dictionary, "CFBundleShortVersionString");
    info.buildNumber = textOf(*dictionary, "CFBundleVersion");
    info.bundleId = textOf(*dictionary, "CFBundleIdentifier");
    if (!fileExists(info.executablePath)) return std::nullopt;
    return info;
}

std::optional<std::string> BundleHelper::getExecutablePath(const std::string& bundlePath) {
    const auto info = getInfoPlist(bundlePath);
    if (!info) return std::nullopt;
    if (fileExists(info->executablePath)) return info->executablePath;
    Logger::shared()->debug("BundleHelper: No " + info->executablePath +
                            " file has been found in: " + bundlePath);
    return std::nullopt;
}

std::string BundleHelper::resolveXpcproxyPath(const std::string& executablePath,
                                              const std::vector<std::string>& arguments) {
    return xpcproxyProgramPath(executablePath, arguments);
}

const std::string& BundleHelper::xpcproxyProgramPath(const std::string& executablePath,
                                                     const std::vector<std::string>& arguments) {
    if (arguments.empty() || executablePath != xpcproxyPath) return executablePath;
    if (arguments.front() == "xpcproxy") return executablePath;
    return arguments.front();
}

}  // namespace qm
