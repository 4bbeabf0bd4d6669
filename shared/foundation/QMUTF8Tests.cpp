/*
 * Runs one table of byte strings through both repair and validation, so the two are held to the
 * same view of what is ill-formed.
 */
#include "shared/foundation/QMUTF8.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(UTF8, IllFormedSubsequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string expected;
        bool valid;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\xFF"
    // directly followed by b would be read as one escape. The last case passes its length, since a
    // plain literal would end at the zero byte.
    const Case cases[] = {
        {"", "", true},
        {"plain", "plain", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"a\xFF"
         "b",
         "a" + r + "b", false},
        {"\xC0\xAF", r + r, false},                  // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r, false},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r, false},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
        {"\xE2\x82", r, false},                      // truncated at the end: one replacement
        {"\xE2\x82"
         "x",
         r + "x", false},
        {"\xF0\x9F\x98"
         "\xC3\xA9",
         r + "\xC3\xA9", false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8Repaired(c.bytes), c.expected) << c.bytes;
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.bytes;
    }
}

}  // namespace
}  // namespace qm
