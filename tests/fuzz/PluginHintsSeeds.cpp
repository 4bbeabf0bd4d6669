// Writes the seed corpus of the plug-in hints fuzzer into the folder given:
// the hints of the evaluations the plug-in's tests make (an administrator
// right asked by an application, the user management pane), with and without
// typed credentials, a short pid and text that is not UTF-8.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz/SeedFolder.h"

namespace {

std::string pidBytes(std::int32_t pid) {
    std::string bytes(sizeof pid, '\0');
    std::memcpy(bytes.data(), &pid, sizeof pid);
    return bytes;
}

// The five values cut by NUL bytes, the first byte saying which are there.
std::string seed(std::uint8_t present, const std::vector<std::string>& values) {
    std::string bytes(1, static_cast<char>(present));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) bytes.push_back('\0');
        bytes += values[i];
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    // The pid's bytes hold no NUL here, so that they stay one value.
    const std::string pid = pidBytes(0x01020304);
    const std::vector<std::string> seeds = {
        seed(0x07, {"system.privilege.admin", "/Applications/Tool.app/Contents/MacOS/Tool", pid}),
        seed(0x1f, {"system.privilege.admin", "/Applications/Tool.app/Contents/MacOS/Tool", pid, "alice",
                    "alice-pw"}),
        seed(0x1f, {"system.preferences.accounts", "/System/Library/PreferencePanes/Accounts.prefPane", pid,
                    "Quillmark", "pr\xc3\xa9"}),
        seed(0x07, {"system.privilege.admin", "/tmp/\xff\xfe", "\x01\x02"}),
        seed(0x18, {"", "", "", "al\xe2\x82", "pw"}),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
    return 0;
}
