/*
 * Finds the bundle that holds the running program and reads version texts from its
 * Contents/Info.plist. The overloads without a path locate that file first and then call the ones
 * that take it. Nothing is cached, so each call reads the file again, and a failure at any step
 * gives none.
 */
#include "shared/foundation/QMBundleVersion.h"

#include <system_error>

#include "platform/defaults/QMPropertyListReader.h"
#include "shared/foundation/QMFileContents.h"
#include "shared/foundation/QMFileError.h"

namespace qm {

namespace {

std::optional<std::filesystem::path> mainBundleInfoPlist() {
    const auto bundle = mainBundlePath();
    if (!bundle) return std::nullopt;
    return *bundle / "Contents/Info.plist";
}

// A file that cannot be read, a root that is not a dictionary, an absent key and a value that is
// not a text all give the same none.
std::optional<std::string> textValue(const std::filesystem::path& infoPlist, const char* key) {
    std::string data;
    try {
        data = filecontents::readRegularFile(infoPlist.string(), propertylist::kMaximumInfoPlistBytes);
    } catch (const QMFileError&) {
        return std::nullopt;
    }
    const auto root = propertylist::read(data);
    if (!root || !root->isDictionary()) return std::nullopt;
    const propertylist::Node* value = root->find(key);
    const auto text = value ? value->text() : std::nullopt;
    if (!text) return std::nullopt;
    // Copied into a string of its own, since the parsed tree goes away on return.
    return std::string(*text);
}

}  // namespace

std::optional<std::filesystem::path> mainBundlePath() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const auto macOSFolder = executable.parent_path();
    // Only the folder names are checked: /opt/A.app/Contents/MacOS/a gives /opt/A.app, while
    // /usr/bin/a gives none. Whether an Info.plist exists shows only on reading.
    if (macOSFolder.filename() != "MacOS" || macOSFolder.parent_path().filename() != "Contents")
        return std::nullopt;
    return macOSFolder.parent_path().parent_path();
}

std::optional<std::string> getCurrentVersion(const std::filesystem::path& infoPlist) {
    return textValue(infoPlist, "CFBundleShortVersionString");
}

std::optional<std::string> getCurrentBuild(const std::filesystem::path& infoPlist) {
    return textValue(infoPlist, "CFBundleVersion");
}

std::optional<std::string> getCurrentVersion() {
    const auto infoPlist = mainBundleInfoPlist();
    return infoPlist ? getCurrentVersion(*infoPlist) : std::nullopt;
}

std::optional<std::string> getCurrentBuild() {
    const auto infoPlist = mainBundleInfoPlist();
    return infoPlist ? getCurrentBuild(*infoPlist) : std::nullopt;
}

}  // namespace qm
