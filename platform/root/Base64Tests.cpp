#include "platform/root/Base64.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Base64, EncodesAndDecodesEveryTailLength) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\x00\xFF\xFE\x3E\x3F", 5), "AP/+Pj8="},
    };
    for (const auto& c : cases) {
        const Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Encode(bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), bytes) << c.text;
        EXPECT_EQ(base64DecodeText(c.text), std::string(c.bytes)) << c.text;
    }
}

TEST(Base64, DecodingRefusesAnythingButWholePaddedGroupsOfTheAlphabet) {
    const std::string_view cases[] = {
        "Zg",          // not a whole group
        "Zm9vY",       // not a whole group
        "Zg=",         // padding that leaves the group short
        "Z===",        // three padding characters
        "====",        // padding alone
        "Zg==Zm9v",    // padding before the last group
        "Z=g=",        // padding inside a group
        "Zm9\n",       // line break
        " Zm9",        // leading space
        "Zm 9",        // space inside
        "Zm9-",        // the URL alphabet
        "Zm9_",        // the URL alphabet
        "Zm\xC3\xA9",  // a letter outside ASCII
        {"Zm\0v", 4},  // a NUL byte
    };
    for (const std::string_view bad : cases) {
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
        EXPECT_EQ(base64DecodeText(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace qm
