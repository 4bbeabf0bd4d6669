// Extension manifests and their messages.json as any extension may write
// them: the display name is found or not, never a crash, a hang or an
// exception. The same bytes, read as a path, go through the extension-folder
// questions.
//
// Input: the manifest in a backslash-delimited form (a backslash followed by
// any other byte ends it; two backslashes stand for one), then the messages
// of the "en" locale.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "shared/foundation/QMChromiumExtensionUtils.h"

namespace {

class ExtensionFolder {
  public:
    ExtensionFolder() {
        std::string base = (std::filesystem::temp_directory_path() / "qm-fuzz-extension-XXXXXX").string();
        if (mkdtemp(base.data()) == nullptr) std::abort();
        root_ = base;
        version_ = root_ / "Default/Extensions/abcdefghijklmnopqrstuvwxyzabcdef/1.0";
        std::filesystem::create_directories(version_ / "_locales/en");
    }
    ~ExtensionFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string write(const std::string& manifest, const std::string& messages) const {
        std::ofstream(version_ / "manifest.json", std::ios::binary | std::ios::trunc) << manifest;
        std::ofstream(version_ / "_locales/en/messages.json", std::ios::binary | std::ios::trunc) << messages;
        return (version_ / "manifest.json").string();
    }

  private:
    std::filesystem::path root_;
    std::filesystem::path version_;
};

// The manifest at the front of `input`, which is left holding what follows it.
// A backslash as the very last byte stands for itself.
std::string takeManifest(std::string_view& input) {
    std::string manifest;
    while (!input.empty()) {
        char next = input.front();
        input.remove_prefix(1);
        if (next == '\\' && !input.empty()) {
            next = input.front();
            input.remove_prefix(1);
            if (next != '\\') break;
        }
        manifest += next;
    }
    return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ExtensionFolder folder;

    const std::string path(reinterpret_cast<const char*>(data), size);
    (void)qm::QMChromiumExtensionUtils::isFileInChromiumExtension(path);
    (void)qm::QMChromiumExtensionUtils::getExtensionID(path);
    (void)qm::QMChromiumExtensionUtils::getExtensionPath(path);

    std::string_view input(path);
    const std::string manifest = takeManifest(input);
    const std::string messages(input);
    (void)qm::QMChromiumExtensionUtils::getExtensionName(folder.write(manifest, messages));
    return 0;
}
