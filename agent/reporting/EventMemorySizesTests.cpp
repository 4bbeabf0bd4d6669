#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/reporting/EventMemorySizes.h"
#include "agent/reporting/testing/ReportingFixtures.h"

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
