#include "shared/foundation/QMBundleVersion.h"

#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace qm {

namespace {

struct PlistFree {
    void operator()(plist_t plist) const { plist_free(plist); }
};
using PlistPointer = std::unique_ptr<void, PlistFree>;

std::optional<std::filesystem::path> mainBundleInfoPlist() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const auto macOSFolder = executable.parent_path();
    if (macOSFolder.filename() != "MacOS" || macOSFolder.parent_path().filename() != "Contents") return std::nullopt;
    return macOSFolder.parent_path() / "Info.plist";
}

std::optional<std::string> textValue(const std::filesystem::path& infoPlist, const char* key) {
    std::ifstream file(infoPlist, std::ios::binary);
    if (!file) return std::nullopt;
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.empty() || data.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    const PlistPointer owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    const plist_t value = plist_dict_get_item(root, key);
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (text == nullptr) return std::nullopt;
    return std::string(text, length);
}

}  // namespace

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
