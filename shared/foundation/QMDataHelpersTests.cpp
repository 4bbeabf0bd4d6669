/*
 * Checks the byte and text helpers against fixed expected values: hexadecimal and Base64 text,
 * shifts over byte arrays, and the two small collection helpers. The hexadecimal tests lean on the
 * fact that digits are written four bytes at a time with a tail loop for the rest, so lengths and
 * offsets are varied around that step. The last test also covers the log level words and the mutex
 * wrapper, which come from two other headers.
 */
#include "shared/foundation/QMDataHelpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "shared/foundation/QMLogLevel.h"
#include "shared/foundation/QMMutexLock.h"

namespace qm {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DataHelpers, HexadecimalTexts) {
    EXPECT_EQ(hexStr(Bytes{10, 255}), "0AFF");
    EXPECT_EQ(hexStr(Bytes{}), "");
    const std::array<uint8_t, 4> digest{0xDE, 0xAD, 0x00, 0x01};
    EXPECT_EQ(hexStr(digest), "DEAD0001");
    // A plain integer takes the int64_t overload, which writes lower-case digits after a prefix,
    // unlike the upper-case byte form above.
    EXPECT_EQ(hexStr(255), "0xff");
    EXPECT_EQ(hexStr(0), "0x0");
    EXPECT_EQ(hexStr(-255), "0x-ff");
    // The magnitude 2^63 has no positive int64_t, so this passes only because the negation is done
    // in unsigned arithmetic.
    EXPECT_EQ(hexStr(INT64_MIN), "0x-8000000000000000");
    // Written over a reused buffer, longer or shorter than the text.
    std::string buffer = "left over from a longer text";
    hexStrInto(buffer, digest);
    EXPECT_EQ(buffer, "DEAD0001");
    hexStrInto(buffer, Bytes{10, 255, 1});
    EXPECT_EQ(buffer, "0AFF01");
    hexStrInto(buffer, Bytes{});
    EXPECT_EQ(buffer, "");
}

TEST(DataHelpers, HexadecimalTextOfEveryByteValue) {
    // Each byte alone and all of them in one run, against the C library's
    // own upper-case formatting.
    Bytes all;
    std::string expected;
    for (unsigned value = 0; value < 256; ++value) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", value);
        const auto byte = static_cast<uint8_t>(value);
        EXPECT_EQ(hexStr(Bytes{byte}), digits) << value;
        all.push_back(byte);
        expected += digits;
    }
    EXPECT_EQ(hexStr(all), expected);
    // Six bytes: one group of four, then two through the tail loop.
    EXPECT_EQ(hexStr(std::span<const uint8_t>(all).subspan(250)), "FAFBFCFDFEFF");
    // Every length and offset up to a CD hash and beyond, whole words of
    // digits and the bytes after them.
    for (std::size_t from = 0; from < 8; ++from) {
        for (std::size_t length = 0; length <= 21; ++length) {
            // The furthest slice ends at 156 + 7 + 21 = 184, inside the 256 bytes. Length 21 makes
            // five groups of four and one tail byte.
            const auto bytes = std::span<const uint8_t>(all).subspan(0x9C + from, length);
            EXPECT_EQ(hexStr(bytes), expected.substr((0x9C + from) * 2, length * 2)) << from << " " << length;
        }
    }
}

TEST(DataHelpers, Base64RoundTripsAndRejectsStrayCharacters) {
    // Lengths 0 to 4 pass through every padding case; the last text holds a two-byte and a
    // four-byte UTF-8 sequence.
    for (const std::string text : {"", "a", "ab", "abc", "abcd", "h\xC3\xA9llo w\xF0\x9F\x98\x80rld"}) {
        EXPECT_EQ(fromBase64(toBase64(text)), text) << text;
    }
    EXPECT_EQ(toBase64("ab"), "YWI=");
    EXPECT_EQ(toBase64("abc"), "YWJj");
    for (const char* bad : {"YWI", "YW\nI=", "YW I=", "Y=I=", "YWJj====", "=YWJ", "YW*=", "/w=="}) {
        EXPECT_EQ(fromBase64(bad), std::nullopt) << bad;  // "/w==" is the byte 0xFF, not UTF-8
    }
}

TEST(DataHelpers, ByteArrayShifts) {
    EXPECT_EQ((Bytes{0x00, 0x81} << 1), (Bytes{0x01, 0x02}));
    // 0x0081 shifted by 9 is 0x10200; the array stays two bytes long, so the leading 1 is lost.
    EXPECT_EQ((Bytes{0x00, 0x81} << 9), (Bytes{0x02, 0x00}));
    EXPECT_EQ((Bytes{0x81, 0x00} >> 1), (Bytes{0x40, 0x80}));
    EXPECT_EQ((Bytes{0x81, 0x00} >> 9), (Bytes{0x00, 0x40}));
    EXPECT_EQ((Bytes{0x12, 0x34, 0x56} << 8), (Bytes{0x34, 0x56, 0x00}));
    EXPECT_EQ((Bytes{0x12, 0x34, 0x56} >> 8), (Bytes{0x00, 0x12, 0x34}));
    EXPECT_EQ((Bytes{0xAB} << 0), (Bytes{0xAB}));
    // 16 is the full width of two bytes, the first shift count that clears everything.
    EXPECT_EQ((Bytes{0xAB, 0xCD} << 16), (Bytes{0, 0}));
    EXPECT_EQ((Bytes{0xAB, 0xCD} >> 100), (Bytes{0, 0}));
    EXPECT_EQ((Bytes{} << 3), Bytes{});
    Bytes inPlace{0x80, 0x01};
    inPlace <<= 1;
    EXPECT_EQ(inPlace, (Bytes{0x00, 0x02}));
    // The bit left in 0x0002 falls off the end of the last byte.
    inPlace >>= 2;
    EXPECT_EQ(inPlace, (Bytes{0x00, 0x00}));
}

TEST(DataHelpers, CollectionsLogWordsAndLock) {
    EXPECT_EQ(uniqued(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
    std::vector<int> list{1};
    appendIfNotNil(list, std::optional<int>());
    appendIfNotNil(list, std::optional<int>(2));
    EXPECT_EQ(list, (std::vector<int>{1, 2}));

    EXPECT_EQ(str(OSLogType::debug), "DEBUG");
    EXPECT_EQ(str(OSLogType::error), "ERROR");
    EXPECT_EQ(str(OSLogType::info), "INFO");
    EXPECT_EQ(str(OSLogType::fault), "FATAL");
    EXPECT_EQ(str(OSLogType::defaultLevel), "WARNING");
    EXPECT_EQ(str(static_cast<OSLogType>(0x42)), "UNKNOWN");

    std::mutex mutex;
    EXPECT_EQ(qm::lock(mutex, [] { return 7; }), 7);
    EXPECT_THROW(qm::lock(mutex, []() -> int { throw std::runtime_error("body failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(mutex.try_lock());  // released after the failure
    // A std::mutex must not be destroyed while it is locked.
    mutex.unlock();
}

}  // namespace
}  // namespace qm
