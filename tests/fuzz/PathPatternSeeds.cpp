// Writes the seed corpus of the path-pattern fuzzer into the folder given as
// the first argument: the patterns and paths the path-pattern tests use, each
// as pattern, NUL, path.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/SeedFolder.h"

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    const std::filesystem::path& folder = *given;

    // The fuzzer cuts at the first NUL, so a pattern must hold none. Some pairs are there to fail
    // or run long: "regex:[" is no valid expression, \xE2\x82 and \xFF are not well-formed UTF-8,
    // and (a+)+$ can divide 30 a's in 2^29 ways before the final b rules each out, which strains
    // the time limit.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"/Applications/*.app", "/applications/Safari.APP"},
        {"/Applications/*.app", "/Applications/X.app/Contents"},
        {"/Applications/*", "/Applications/"},
        {"/usr/bin/?ar*", "/usr/bin/tar"},
        {"/usr/bin/?ar", "/USR/bin/?AR"},
        {"/tmp/a\\b*", "/TMP/a\\bc"},
        {"/tmp/a\\*", "/tmp/a\\xyz"},
        {"*", "/anything/at/all"},
        {"**", "x"},
        {"regex:^/opt/.+\\.sh$", "/opt/a/b.sh"},
        {"regex:bin", "REGEX:BIN"},
        {"regex:[", "regex:["},
        {"Regex:abc", "regex:ABC"},
        {"regex:^/a*$", "/aaa"},
        {"regex:^/x*", "regex:^/xyz"},
        {"regex:^/opt/[a-z]+/tool$", "/opt/abc/tool"},
        {"regex:(a+)+$", std::string(30, 'a') + "b"},
        {"regex:a*a*a*a*a*a*c", std::string(100, 'a')},
        {"regex:/Приложение\\.app/", "/Users/zoë/Téléchargements/Приложение.app/Contents/MacOS/Приложение"},
        {"/Users/*/ÉCOLE/*", "/Users/x/école/y"},
        {"/Straße/*", "/STRASSE/x"},
        {"/Ünïcödé", "/üNÏCÖDÉ"},
        {"/tmp/?*", "/tmp/é"},
        {"/a/?/*", "/A/\xE2\x82/b"},
        {"/tmp/\xFF*", "/TMP/\xFFx"},
        {"/Users/*/Library/*.plist", "/Users/a/Library/Preferences/x.plist"},
    };
    int index = 0;
    for (const auto& [pattern, path] : seeds) {
        // The index moves on here, so below this line the current seed is index - 1.
        std::ofstream file(folder / ("seed-" + std::to_string(index++)), std::ios::binary | std::ios::trunc);
        // The separator must be a char: as the string literal "\0" it would write nothing.
        file << pattern << '\0' << path;
        // A failed open also shows here, since writes to an unopened stream leave it failed. The
        // first failure ends the run with 1, and seeds already written stay.
        if (!file) {
            std::fprintf(stderr, "cannot write seed %d\n", index - 1);
            return 1;
        }
    }
    return 0;
}
