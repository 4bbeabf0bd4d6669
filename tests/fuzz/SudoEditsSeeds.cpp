// Writes the seed corpus of the sudo edits fuzzer into the folder given: the
// hostile files of the edits' property test, each PAM file with a plain
// sudoers and each sudoers with a plain PAM file, in the fuzzer's layout
// (the sudo and sudo-i files each after a two-byte length, then sudoers).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/elevation/testing/SudoEditInvariants.h"
#include "tests/fuzz/SeedFolder.h"

namespace {

std::string withLength(const std::string& piece) {
    std::string bytes;
    bytes += static_cast<char>(piece.size() & 0xFF);
    bytes += static_cast<char>((piece.size() >> 8) & 0xFF);
    return bytes + piece;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = qm::test::seedFolder(argc, argv);
    if (!given) return 2;
    namespace sudoedit = qm::test::sudoedit;
    const std::string plainPam = "#%PAM-1.0\nauth required pam_permit.so\n";
    const std::string plainSudoers = "root ALL=(ALL) ALL\n";
    int count = 0;
    const auto seed = [&](const std::string& pam, const std::string& dashI, const std::string& sudoers) {
        std::ofstream(*given / ("seed-" + std::to_string(count++)), std::ios::binary)
            << withLength(pam) + withLength(dashI) + sudoers;
    };
    for (const auto& pam : sudoedit::hostilePamFiles()) seed(pam, plainPam, plainSudoers);
    for (const auto& sudoers : sudoedit::hostileSudoersFiles()) seed(plainPam, plainPam, sudoers);
    for (const auto& pam : sudoedit::hostilePamFiles())
        seed(plainPam, pam, sudoedit::hostileSudoersFiles()[3]);
    return 0;
}
