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

// A server's digest text may come in either case; anything else names no
// digest, and two texts that are not digests are never the same one.
TEST(QMDigest, DigestTextsAreSixtyFourHexDigitsComparedWithoutCase) {
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string upper = sha256HexStr("abc");
    const struct Case {
        std::string text;
        bool digest;
    } cases[] = {
        {lower, true},        {upper, true}, {lower.substr(1), false},      {lower + "0", false},
        {" " + lower, false}, {"", false},   {std::string(64, 'g'), false}, {std::string(64, '0'), true}};
    for (const auto& c : cases) EXPECT_EQ(isSha256Hex(c.text), c.digest) << c.text;
    EXPECT_TRUE(sameSha256Hex(lower, upper));
    EXPECT_FALSE(sameSha256Hex(lower, std::string(64, '0')));
    EXPECT_FALSE(sameSha256Hex("", ""));
    EXPECT_FALSE(sameSha256Hex("abc", "ABC"));
}

}  // namespace qm
