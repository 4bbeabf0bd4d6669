#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace qm
