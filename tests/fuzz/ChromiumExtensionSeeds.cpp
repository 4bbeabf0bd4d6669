// Writes the seed corpus of the extension fuzzer into the folder given as the
// first argument: manifests and messages the extension tests use, in the
// fuzzer's input form.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include "tests/fuzz/SeedFolder.h"

namespace {

// The manifest with its backslashes doubled and a backslash-pipe after it,
// then the messages as they are.
std::string fuzzerInput(const std::string& manifest, const std::string& messages) {
    std::string input;
    for (const char c : manifest) {
        input += c;
        if (c == '\\') input += '\\';
    }
    return input + "\\|" + messages;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    const std::string localised = R"({"name":"__MSG_appName__","default_locale":"en","version":"1"})";
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {localised, R"({"appName":{"message":"Great Tool","description":"d"}})"},
        {localised, R"({"appname":{"message":"Great Tool"}})"},
        {localised, R"({"appName":{"message":"Great Tool","placeholders":{}}})"},
        {localised, R"({"appName":{"description":"d"}})"},
        {localised, R"({"appName":{"message":"T\u00e9l\u00e9 \"Tool\" \\ /"}})"},
        {R"({"name":"__MSG__","default_locale":"en"})", R"({"":{"message":"Empty key"}})"},
        {R"({"name":"Tool","default_locale":""})", ""},
        {R"({"name":"Tool__","default_locale":"en"})", "{"},
        {R"({"name":null,"default_locale":"en"})", "[[[[]]]]"},
        {"/p/Default/Extensions/abcdefghijklmnopqrstuvwxyzabcdef/1.0/js/x.js", ""},
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary)
            << fuzzerInput(seeds[i].first, seeds[i].second);
    }
    return 0;
}
