#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/reporting/EventMemorySizes.h"
#include "agent/reporting/testing/ReportingFixtures.h"
#include "shared/models/QMHash.h"

namespace qm {
namespace {

TEST(EventMemorySizesTest, CountsUserPerceivedCharacters) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"\xC3\xA9", 1},          // é, one code point
        {"e\xCC\x81", 1},         // e and a combining accent
        {"\xF0\x9F\x91\x8D", 1},  // one emoji, four bytes
        {"/Users/J\xC3\xB6rg", 11},
        // Carriage returns in ASCII: only one followed by a line feed pairs.
        {"\r", 1},
        {"a\r", 2},
        {"\n\r", 2},
        {"\r\r\n", 2},
        {"\r\n\r\n", 2},
        {"x\x7F\r\n", 3},
    };
    for (const auto& [text, length] : cases) EXPECT_EQ(characterLength(text), length) << text;
}

// ASCII texts are counted without the grapheme walk; the count must be the
// walk's own. The walk is forced by a leading "é", which forms no cluster with
// any ASCII character after it.
TEST(EventMemorySizesTest, AsciiTextsCountAsTheGraphemeWalkDoes) {
    using namespace std::string_literals;
    const std::string ascii15 = "/usr/local/bin/";  // 15 bytes
    const std::vector<std::string> texts = {
        "",
        "\r",
        "\n",
        "\r\n",
        "\n\r",
        "a\r",
        "\ra",
        "\r\r\n\n",
        "\r\n\r\n\r",
        "\0"s,
        "a\0\r\n\0b"s,
        "\r\0\n"s,
        "\x7F\x01\x1B[0m\t",
        ascii15 + "\r\n",                    // the pair straddles byte 16
        ascii15 + "x\r\n" + ascii15 + "\r",  // pairs and a lone CR past 16 and 32 bytes
        std::string(31, 'a') + "\r\n" + std::string(31, 'b') + "\r",
        std::string(64, '\r') + std::string(64, '\n'),
    };
    for (const auto& text : texts) {
        const auto walked = static_cast<int64_t>(hashtext::characterCount("\xC3\xA9" + text)) - 1;
        EXPECT_EQ(characterLength(text), walked) << testing::PrintToString(text);
    }
    // A high byte anywhere sends the whole text to the walk, valid UTF-8 or not.
    const std::vector<std::string> mixed = {
        ascii15 + "\xC3\xA9",
        ascii15 + "\xCC\x81",  // a combining accent joins the byte before it
        ascii15 + "a\xCC\x81\r\n",
        std::string(16, 'a') + "\xC3\xA9",
        std::string(32, 'a') + "\r\n\xF0\x9F\x91\x8D",
        "\xC3\xA9" + ascii15 + "\r\n",
        "\x80",
        "ab\xFF\r\n",
        std::string(40, 'a') + "\x80",
    };
    for (const auto& text : mixed)
        EXPECT_EQ(characterLength(text), static_cast<int64_t>(hashtext::characterCount(text)))
            << testing::PrintToString(text);
    EXPECT_EQ(characterLength(ascii15 + "a\xCC\x81\r\n"), 17);
}

TEST(EventMemorySizesTest, EventRecordsCostTheirTextsAndFixedAmounts) {
    EXPECT_EQ(valueInMemorySize(QMExecutableHashInfo()), 72);
    EXPECT_EQ(valueInMemorySize(test::fixtureHashInfo()), 210);
    EXPECT_EQ(valueInMemorySize(test::fixtureProcessEvent()), 534);
    EXPECT_EQ(valueInMemorySize(test::fixtureFileEvent()), 181);
    EXPECT_EQ(valueInMemorySize(test::fixtureNetworkEvent()), 182);
    EXPECT_EQ(valueInMemorySize(std::optional<QMFileEvent>()), 0);

    auto withoutOptionals = test::fixtureFileEvent();
    withoutOptionals.setDriveSerialNumber(std::nullopt);
    withoutOptionals.setFileDeviceType(std::nullopt);
    EXPECT_EQ(valueInMemorySize(withoutOptionals), 177);
}

}  // namespace
}  // namespace qm
