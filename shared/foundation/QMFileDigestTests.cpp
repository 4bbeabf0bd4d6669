#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/foundation/QMDigest.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/foundation/QMFileError.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

TEST(FileDigestTest, HashesTheWholeFileAndNeverThroughALink) {
    test::TemporaryDirectory folder;
    std::ofstream(folder / "abc") << "abc";
    EXPECT_EQ(QMFileDigest::sha256Hex(folder / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one read.
    std::ofstream(folder / "big", std::ios::binary) << std::string((1 << 20) + 3, 'a');
    EXPECT_EQ(QMFileDigest::sha256Hex(folder / "big").size(), 64u);
    EXPECT_NE(QMFileDigest::sha256Hex(folder / "big"), QMFileDigest::sha256Hex(folder / "abc"));

    std::filesystem::create_symlink(folder / "abc", folder.path() / "link");
    EXPECT_THROW(QMFileDigest::sha256Hex(folder / "link"), QMFileError);
    EXPECT_THROW(QMFileDigest::sha256Hex(folder / "missing"), QMFileError);
    EXPECT_THROW(QMFileDigest::sha256Hex(folder.path().string()), QMFileError);
}

// Read in turn or read ahead by a second thread, in whole chunks or not: the
// digest is the one of the bytes in file order. The bytes differ everywhere,
// so a chunk digested twice, skipped or out of turn shows.
TEST(FileDigestTest, EverySizeAroundTheChunksAndTheReadAheadDigestsTheBytesInOrder) {
    constexpr std::size_t chunk = QMFileDigest::readChunkSize;
    constexpr auto readAhead = static_cast<std::size_t>(QMFileDigest::readAheadFrom);
    const std::vector<std::size_t> sizes = {
        0, 1, chunk - 1, chunk, chunk + 1, readAhead - 1, readAhead, readAhead + 5 * chunk + 7};
    std::string bytes(sizes.back(), '\0');
    uint32_t seed = 7;
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    test::TemporaryDirectory folder;
    for (const std::size_t size : sizes) {
        const std::string path = folder / ("file-" + std::to_string(size));
        std::ofstream(path, std::ios::binary) << std::string_view(bytes).substr(0, size);
        std::string expected = sha256HexStr(std::string_view(bytes).substr(0, size));
        for (auto& digit : expected)
            digit = static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
        EXPECT_EQ(QMFileDigest::sha256Hex(path), expected) << size;
    }
}

}  // namespace
}  // namespace qm
