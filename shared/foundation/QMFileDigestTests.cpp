#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace qm
