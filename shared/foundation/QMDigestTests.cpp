#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "shared/foundation/QMDigest.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {

TEST(QMDigest, SHA256OfBytesAndOfAFileAsUpperCaseHex) {
    const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_EQ(sha256HexStr("abc"), abc);
    EXPECT_EQ(sha256HexStr(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    test::TemporaryDirectory folder;
    const auto path = (folder.path() / "file").string();
    std::ofstream(path) << "abc";
    EXPECT_EQ(fileSha256HexStr(path), abc);
    EXPECT_EQ(fileSha256HexStr((folder.path() / "missing").string()), std::nullopt);
}

// A file is hashed as it is read; the digest of one read after another is
// the digest of the whole, at and across the reads' edges.
TEST(QMDigest, AFileLongerThanOneReadHasTheDigestOfItsWholeContents) {
    test::TemporaryDirectory folder;
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{3 * 65536 + 17}}) {
        std::string contents(size, '\0');
        for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i * 31 % 251);
        const auto path = (folder.path() / ("file-" + std::to_string(size))).string();
        std::ofstream(path, std::ios::binary) << contents;
        EXPECT_EQ(fileSha256HexStr(path), sha256HexStr(contents)) << size;
    }
}

}  // namespace qm
