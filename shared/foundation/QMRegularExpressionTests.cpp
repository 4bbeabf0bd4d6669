#include "shared/foundation/QMRegularExpression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/RecordingSystemLog.h"

namespace qm {
namespace {

// The first branch tries every way of splitting the run of "a" before it
// gives up at the "b" (2^22 of them, about a second of work), so only then
// would the second branch find the "z". A search that is cut off in time
// never gets there.
constexpr const char* kBacktrackingPattern = "(a+)+$|z";
const std::string kBacktrackingText = std::string(22, 'a') + "b z";

std::string timeOutLine(const std::string& pattern) {
    return "Regular expression \"" + pattern + "\" ran out of time and counts as no match";
}

TEST(RegularExpression, BacktrackingSearchRunsOutOfTimeAsNoMatch) {
    const test::RecordingSystemLog log;
    const auto expression = QMRegularExpression::compile(kBacktrackingPattern);
    ASSERT_TRUE(expression);
    const std::u16string utf16(kBacktrackingText.begin(), kBacktrackingText.end());

    EXPECT_FALSE(expression->matches(kBacktrackingText));
    EXPECT_FALSE(expression->matches(std::u16string_view(utf16)));
    EXPECT_EQ(expression->matchTexts(kBacktrackingText), std::vector<std::string>{});
    EXPECT_EQ(expression->matchGroups(kBacktrackingText), std::vector<std::vector<std::string>>{});
    // The matcher that ran out goes back to the pool with a fresh allowance
    // for the next text.
    EXPECT_TRUE(expression->matches("a z"));
    EXPECT_EQ(expression->matchTexts("ab z z"), (std::vector<std::string>{"z", "z"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{timeOutLine(kBacktrackingPattern)});
}

TEST(RegularExpression, TimeOutIsLoggedOncePerExpressionFromAnyThread) {
    const test::RecordingSystemLog log;
    const auto first = QMRegularExpression::compile(kBacktrackingPattern);
    const auto second = QMRegularExpression::compile("(a+)+$|y");
    ASSERT_TRUE(first && second);
    const QMRegularExpression copyOfFirst = *first;  // shares the compiled expression

    std::vector<std::thread> threads;
    std::atomic<int> matched{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                for (const auto* expression : {&*first, &copyOfFirst, &*second}) {
                    if (expression->matches(kBacktrackingText)) ++matched;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(matched.load(), 0);
    auto lines = log.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{timeOutLine("(a+)+$|y"), timeOutLine(kBacktrackingPattern)}));
}

}  // namespace
}  // namespace qm
