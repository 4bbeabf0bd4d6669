/*
 * Pins down how address text turns into bytes and mask, which text is refused, which addresses a
 * range covers, and which values compare and hash alike. The larger tests walk tables of cases and
 * name the current input in a trace, so a failure shows the text that caused it. Parsing comes
 * first in each test; results are dereferenced only where parsing is known or asserted to have
 * succeeded.
 */
#include "shared/models/QMIPAddress.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace qm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Unparsable text gives an empty vector, which cannot be mistaken for a result because a parsed
// address is never empty.
Bytes ip(std::string_view text) {
    const auto parsed = QMIPAddress::parse(text);
    return parsed ? parsed->address() : Bytes{};
}

TEST(QMIPAddress, ParsesAddressesAndPrefixes) {
    const Bytes none;
    struct Case {
        std::string text;
        Bytes address;
        Bytes mask;
    } cases[] = {
        {"192.168.1.77/24", {192, 168, 1, 0}, {255, 255, 255, 0}},
        {"172.16.5.4/20", {172, 16, 0, 0}, {255, 255, 240, 0}},
        {"10.1.2.3", {10, 1, 2, 3}, {}},
        {"10.1.2.3/", {10, 1, 2, 3}, {}},
        {"10.0.0.0/0", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"10.9.8.7/32", {10, 9, 8, 7}, {255, 255, 255, 255}},
        {"10.255.0.0/+8", {10, 0, 0, 0}, {255, 0, 0, 0}},
        {"10.255.0.0/08", {10, 0, 0, 0}, {255, 0, 0, 0}},
        {"/10.0.0.0/8", {10, 0, 0, 0}, {255, 0, 0, 0}},
        {"//10.0.0.0/8", {10, 0, 0, 0}, {255, 0, 0, 0}},
        {"10.0.0.1/3", {0, 0, 0, 0}, {224, 0, 0, 0}},
        {"fe80::1:2:3:4/64",
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = QMIPAddress::parse(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->address(), c.address);
        EXPECT_EQ(parsed->mask(), c.mask);
    }
}

// A prefix past the family's width is refused, not clamped: 33 for IPv4, 129 for IPv6. Leading
// slashes are skipped elsewhere, but a doubled slash after the address is an error.
TEST(QMIPAddress, RejectsWhatIsNotAnEntry) {
    for (const std::string text : {"",
                                   "/",
                                   "///",
                                   "10.0.0.0/33",
                                   "10.0.0.0/-1",
                                   "10.0.0.0/x",
                                   "10.0.0.0/ 8",
                                   "10.0.0.0//8",
                                   "10.0.0.0/8/9",
                                   "10.0.0.0/8 ",
                                   "example.com/8",
                                   "example.com",
                                   "/8",
                                   "10.0.0.300/8",
                                   "10.0.0.300",
                                   "fe80::1/129",
                                   "10.0.0.0/99999999999999999999",
                                   "10.0.0.0/-9223372036854775808",
                                   "10.0.0.0/+",
                                   "10.0.0.0/-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(QMIPAddress::parse(text));
    }
    // A NUL inside the text ends no piece early: what follows it is not ignored.
    for (const std::string_view text :
         {std::string_view("10.0.0.1\0example.com", 21), std::string_view("10.0.0.1\0", 9),
          std::string_view("::1\0/8", 6), std::string_view("10.0.0.0/8\0", 11)}) {
        // The views carry explicit lengths because a plain C string would end at the NUL. The
        // trace stops there too and spells the NUL out.
        SCOPED_TRACE(std::string(text.substr(0, text.find('\0'))) + "\\0");
        EXPECT_FALSE(QMIPAddress::parse(text));
    }
}

TEST(QMIPAddress, Contains) {
    struct Case {
        std::string range;
        std::string other;
        bool contained;
    } cases[] = {
        {"192.168.1.77/24", "192.168.1.200", true},
        {"192.168.1.77/24", "192.168.2.1", false},
        {"192.168.1.77/24", "192.168.1.1/32", true},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.0.0.0/0", "203.0.113.9", true},
        {"10.0.0.0/0", "::1", false},
        {"0.0.0.0/0", "::ffff:10.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false},
        {"fe80::/10", "fe80::abcd", true},
        {"fe80::/10", "fec0::1", false},
        {"::/0", "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range + " " + c.other);
        const auto range = QMIPAddress::parse(c.range);
        const auto other = QMIPAddress::parse(c.other);
        ASSERT_TRUE(range && other);
        EXPECT_EQ(range->contains(*other), c.contained);
    }
}

TEST(QMIPAddress, EqualityAndHashingCoverAddressAndMask) {
    EXPECT_EQ(QMIPAddress::parse("10.1.2.3/24"), QMIPAddress::parse("10.1.2.200/24"));
    // A full prefix names one address, like no prefix, but is not the same value.
    EXPECT_NE(QMIPAddress::parse("10.1.2.3/32"), QMIPAddress::parse("10.1.2.3"));
    std::unordered_set<QMIPAddress> set;
    for (const char* text : {"10.1.2.3/24", "10.1.2.9/24", "10.1.2.3/32", "10.1.2.3"})
        set.insert(*QMIPAddress::parse(text));
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(ip("10.1.2.3"), (Bytes{10, 1, 2, 3}));
}

}  // namespace
}  // namespace qm
