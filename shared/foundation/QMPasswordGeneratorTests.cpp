#include "shared/foundation/QMPasswordGenerator.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace qm {
namespace {

constexpr std::string_view fullSet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890~`!@#$%^&*()_-+={[}]|\\:;\"'<,>.?/";

TEST(PasswordGenerator, LengthIsClampedToFifteenThroughSixtyFour) {
    const std::pair<std::int64_t, std::size_t> cases[] = {
        {10, 15}, {0, 15},  {-5, 15},  {std::numeric_limits<std::int64_t>::min(), 15},
        {15, 15}, {16, 16}, {30, 30},  {63, 63},
        {64, 64}, {65, 64}, {100, 64}, {std::numeric_limits<std::int64_t>::max(), 64},
    };
    for (const auto& [requested, expected] : cases) {
        const std::string password = QMPasswordGenerator::generateRandomPassword(requested);
        EXPECT_EQ(password.size(), expected) << requested;
        EXPECT_EQ(password.find_first_not_of(fullSet), std::string::npos) << password;
    }
}

// Every generated password passes the product's own check, so the agent never
// replaces its account's password again and again; and over many draws every
// character of the set turns up, so no part of it is cut off.
TEST(PasswordGenerator, TenThousandPasswordsAllPassAndUseTheWholeSet) {
    std::set<char> seen;
    for (int i = 0; i < 10'000; ++i) {
        const std::int64_t length = 15 + i % 50;
        const std::string password = QMPasswordGenerator::generateRandomPassword(length);
        ASSERT_EQ(password.size(), static_cast<std::size_t>(length));
        ASSERT_TRUE(QMPasswordGenerator::isPasswordMeetCompliancyRequirements(password)) << password;
        seen.insert(password.begin(), password.end());
    }
    EXPECT_EQ(seen.size(), fullSet.size());
}

TEST(PasswordGenerator, ComplianceCheck) {
    struct Case {
        std::string password;
        bool passes;
    };
    const Case cases[] = {
        {"AB12!?abcdefghi", true},                 // 15 characters, two of each class
        {"AB1a!?abcdefghi", false},                // one digit replaced by a lower letter
        {"A112!?abcdefghi", false},                // one upper letter
        {"AB12!aabcdefghi", false},                // one special character
        {"AB12!?abcdefgh", false},                 // 14 characters
        {"AB12!?" + std::string(58, 'a'), true},   // 64
        {"AB12!?" + std::string(59, 'a'), false},  // 65
        {"AB12~`" + std::string(9, 'z'), true},
        {"AB12 \t" + std::string(9, 'z'), false},  // blanks are not special characters
        {"\xC3\x81\xC3\x89"
         "12!?abcdefghi",
         false},  // accented capitals count as no class
        {"\xC3\x81\xC3\x89"
         "AB12!?abcdefg",
         true},                            // …but as characters: 15
        {"AB12!?abcdefgh\xC3\xA9", true},  // é is the fifteenth character
        {"AB12!?abcdefgh"
         "e\xCC\x81",
         true},  // so is e with a combining accent
        {"AB12!?abcdefg"
         "e\xCC\x81",
         false},                       // 14 as seen, 15 code points
        {"AB12!?abcdefg\r\n", false},  // CR LF is one character: 15 code points, 14 seen
        {"AB12!?abcdefgh\r\n", true},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMPasswordGenerator::isPasswordMeetCompliancyRequirements(c.password), c.passes)
            << c.password;
    }
}

}  // namespace
}  // namespace qm
