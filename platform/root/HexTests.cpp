/*
 * Checks the digit tables in both cases, then whole bytes through hexText and appendHex, including
 * an empty span and a string that already holds text.
 */
#include "platform/root/Hex.h"

#include <gtest/gtest.h>

#include <array>

namespace qm {
namespace {

TEST(Hex, DigitsInBothCases) {
    std::string upper;
    std::string lower;
    for (unsigned value = 0; value < 16; ++value) {
        upper += hexDigit(value, HexCase::upper);
        lower += hexDigit(value, HexCase::lower);
    }
    EXPECT_EQ(upper, "0123456789ABCDEF");
    EXPECT_EQ(lower, "0123456789abcdef");
}

TEST(Hex, BytesAsTwoDigitsEachHighFirst) {
    const std::array<uint8_t, 5> bytes{0x00, 0x0A, 0xA0, 0x5F, 0xFF};
    EXPECT_EQ(hexText(bytes, HexCase::upper), "000AA05FFF");
    EXPECT_EQ(hexText(bytes, HexCase::lower), "000aa05fff");
    EXPECT_EQ(hexText({}, HexCase::upper), "");

    // Appending keeps what the string holds: 0x2F adds 2 from its high four bits, then F from its
    // low four.
    std::string appended = "%";
    appendHex(appended, 0x2F, HexCase::upper);
    EXPECT_EQ(appended, "%2F");
}

}  // namespace
}  // namespace qm
