// Writes the seed corpus of the command lines fuzzer into the folder given:
// the command lines the agent and the tests start the programs with, the
// scanner's key on standard input, and options without their values.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz/SeedFolder.h"

namespace {

// The arguments joined by NUL bytes, then standard input after a 0x01 byte.
std::string commandLine(const std::vector<std::string>& arguments, const std::string& input = {}) {
    std::string bytes;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) bytes.push_back('\0');
        bytes += arguments[i];
    }
    if (!input.empty()) bytes += "\x01" + input;
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    const std::string scanner =
        "/Applications/Quillmark.app/Contents/Resources/Quillmark Baseline Scanner.app/Contents/MacOS/"
        "Quillmark Baseline Scanner";
    const std::vector<std::string> seeds = {
        commandLine({"/Applications/Quillmark.app/Contents/MacOS/Quillmark", "-uninstall"}),
        commandLine({"/Applications/Quillmark.app/Contents/MacOS/Quillmark", "-customApi",
                     "https://a.example", "-registerApiName", "tenant"}),
        commandLine({"Quillmark", "-customApi"}),
        commandLine({scanner, "-apiServers", R"([{"name": "https://a.example", "cost": 1}])", "-computerId",
                     "c-9", "-authKey", "-"},
                    "key-1\nrest\n"),
        commandLine({scanner, "-computerId", "-authKey", "-authKey", "-", "-apiServers", "[]"}, "\n"),
        commandLine({scanner, "-authKey", "k", "-computerId"}),
        commandLine({"/Applications/Quillmark.app/Contents/Resources/QuillmarkUninstaller"}),
        commandLine({"/Applications/Quillmark.app/Contents/Resources/QuillmarkLogCollector", "/tmp"}),
        commandLine({"./QuillmarkLogCollector", ""}),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
    return 0;
}
