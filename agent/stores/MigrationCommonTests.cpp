/*
 * Checks the migration conversions with tables of inputs and expected results, mostly at the
 * edges: signs, stray characters and the limits of 64 bits.
 */
#include <gtest/gtest.h>

#include "agent/stores/MigrationCommon.h"

namespace qm {
namespace {

// The two largest magnitudes that fit are paired with their neighbours one step outside the range,
// which give 0 and are not clamped.
TEST(MigrationCommon, StrToIntReadsOnlyWholeSigned64BitDecimals) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"42", 42},
        {"-7", -7},
        {"+5", 5},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-5", 0},
        {"12a", 0},
        {" 42", 0},
        {"42 ", 0},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(MigrationCommon::strToIntFromValue(text), value) << text;
}

// The digits are picked out before they are read, so "-5" gives 5, and twenty nines overflow to 0.
TEST(MigrationCommon, FileVersionsSplitIntoDigitsAndSource) {
    const std::pair<const char*, std::int64_t> numbers[] = {
        {"1.2.3b", 123}, {"abc", 0}, {"-5", 5}, {"99999999999999999999", 0}};
    for (const auto& [text, value] : numbers)
        EXPECT_EQ(MigrationCommon::intFromFileVersionFromValue(text), value) << text;

    const std::pair<const char*, const char*> sources[] = {
        {"macapps123", "macapps"}, {"123", ""}, {"a1.b2", "a.b"}};
    for (const auto& [text, source] : sources)
        EXPECT_EQ(MigrationCommon::sourceFromFileVersionFromValue(text), source) << text;
}

TEST(MigrationCommon, NumbersAndTextsJoinWithoutSeparator) {
    EXPECT_EQ(MigrationCommon::sourceAndVersionFromValue("apps", 5), "apps5");
    EXPECT_EQ(MigrationCommon::sourceAndVersionFromValue("apps", -5), "apps-5");
    EXPECT_EQ(MigrationCommon::sourceAndVersionFromValue("apps", std::string_view("beta")), "appsbeta");
    EXPECT_EQ(MigrationCommon::intToStrFromValue(-1), "-1");
    // The smallest value has no positive counterpart in 64 bits, so a conversion that negated it
    // first would overflow.
    EXPECT_EQ(MigrationCommon::intToStrFromValue(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace qm
