/*
 * Drives the limiter on a clock that moves only when a test adds to it, so the end of a window is
 * met to the millisecond without sleeping. The tests spend an allowance of three lines per kind,
 * flush, and compare the collected lines and the due time that flushEnded returns.
 */
#include "platform/root/PeerLogLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// A limiter on a clock the test moves, writing into a list.
struct LimiterOnManualTime {
    std::chrono::nanoseconds now = 1000s;
    std::vector<std::string> lines;
    // Both callbacks reach now and lines through this, so a test moves time and reads the output
    // on the struct itself. A window opened at the starting 1000 s ends at 1010 s.
    PeerLogLimiter limiter{"Runner: ", [this](const std::string& line) { lines.push_back(line); },
                           [this] { return now; }, PeerLogLimiter::Bounds{3, 10s}};
};

TEST(PeerLogLimiterTest, APeersFirstLinesPassAsTheyAreAndTheRestBecomeOneSummaryOnceTheWindowEnds) {
    LimiterOnManualTime log;
    for (int i = 0; i < 1000; ++i) log.limiter.log(5555, "Runner: Refused request " + std::to_string(i));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Runner: Refused request 0", "Runner: Refused request 1",
                                                   "Runner: Refused request 2"}));
    EXPECT_EQ(log.limiter.flushEnded(), 1010s) << "the summary is due when the window ends";

    // At 1009.999 s the window is still open; one more millisecond reaches its end, which already
    // counts as ended.
    log.now += 9999ms;
    EXPECT_EQ(log.limiter.flushEnded(), 1010s);
    EXPECT_EQ(log.lines.size(), 3u) << "no summary before the window has ended";

    log.now += 1ms;
    EXPECT_EQ(log.limiter.flushEnded(), std::nullopt);
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines.back(), "Runner: 997 more refusals from uid 5555 in the last 10 s");
    EXPECT_EQ(log.limiter.flushEnded(), std::nullopt);
    EXPECT_EQ(log.lines.size(), 4u) << "a window is summed up once";
}

TEST(PeerLogLimiterTest, EachUidHasAWindowOfItsOwn) {
    LimiterOnManualTime log;
    for (int i = 0; i < 10; ++i) log.limiter.log(5555, "flood");
    log.now += 4s;
    // These two windows open at 1004 s and end at 1014 s, four seconds after that of 5555.
    for (uid_t uid : {0u, 4242u})
        for (int i = 0; i < 3; ++i) log.limiter.log(uid, "uid " + std::to_string(uid));
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "uid 0"), 3);
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "uid 4242"), 3);

    // 5555's window ends first; the others left nothing out so far.
    log.now += 6s;
    // At 1010 s this call first writes 5555's summary, 10 lines less 3, then only counts its own
    // line, since 4242 spent its three at 1004 s.
    log.limiter.log(4242, "uid 4242 again");
    EXPECT_EQ(log.lines.back(), "Runner: 7 more refusals from uid 5555 in the last 10 s")
        << "4242's window is full until 1014 s, and 5555's summary is written at the next line logged";
    log.now += 4s;
    // The window of uid 0 ends at 1014 s as well, but it left nothing out and adds no line.
    EXPECT_EQ(log.limiter.flushEnded(), std::nullopt);
    EXPECT_EQ(log.lines.back(), "Runner: 1 more refusals from uid 4242 in the last 10 s");
}

TEST(PeerLogLimiterTest, AWindowThatLeftNothingOutEndsSilentlyAndTheNextStartsWithTheNextLine) {
    LimiterOnManualTime log;
    log.limiter.log(5555, "a");
    log.now += 10s;
    EXPECT_EQ(log.limiter.flushEnded(), std::nullopt);
    // The flush dropped the window of "a", so three of these four pass and the fourth is counted,
    // which gives the new window a due time.
    for (int i = 0; i < 4; ++i) log.limiter.log(5555, "b");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a", "b", "b", "b"}));
    EXPECT_EQ(log.limiter.flushEnded(), 1020s) << "the new window started at the first b";
}

TEST(PeerLogLimiterTest, RefusalsAndOrdinaryLinesHaveAShareEachAndASummaryEach) {
    LimiterOnManualTime log;
    using Kind = PeerLogLimiter::Kind;
    for (int i = 0; i < 10; ++i) log.limiter.log(5555, "refused " + std::to_string(i));
    for (int i = 0; i < 5; ++i) log.limiter.log(5555, "done " + std::to_string(i), Kind::line);
    std::string written;
    // A callback beyond the share is not run but still counted: with two of the five "done" lines
    // it makes the 3 in the summary below.
    log.limiter.log(5555, Kind::line, [&] { written = "its own writer"; });
    EXPECT_EQ(written, "") << "the share of lines is spent";
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"refused 0", "refused 1", "refused 2", "done 0", "done 1", "done 2"}))
        << "a flood of refusals withholds none of the first ordinary lines";

    log.now += 10s;
    EXPECT_EQ(log.limiter.flushEnded(), std::nullopt);
    EXPECT_EQ(std::vector<std::string>(log.lines.end() - 2, log.lines.end()),
              (std::vector<std::string>{"Runner: 7 more refusals from uid 5555 in the last 10 s",
                                        "Runner: 3 more lines from uid 5555 in the last 10 s"}));
    log.limiter.log(5555, Kind::line, [&] { written = "its own writer"; });
    EXPECT_EQ(written, "its own writer");
}

// A user's job writes what he makes it write: its lines once spent the
// share of the lines about his requests, and the record of what was done
// for him ("Started ... for him (pid N)") was withheld.
TEST(PeerLogLimiterTest, AJobsOutputHasAShareOfItsOwnAndWithholdsNoLineAboutThePeersRequests) {
    LimiterOnManualTime log;
    using Kind = PeerLogLimiter::Kind;
    for (int i = 0; i < 10; ++i) log.limiter.log(5555, "job " + std::to_string(i), Kind::output);
    log.limiter.log(5555, "started for him", Kind::line);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"job 0", "job 1", "job 2", "started for him"}));

    // Three of the ten job lines passed, so 7 are summed up; the one ordinary line left nothing
    // out and gets no summary.
    log.now += 10s;
    EXPECT_EQ(log.limiter.flushEnded(), std::nullopt);
    EXPECT_EQ(log.lines.back(), "Runner: 7 more job lines from uid 5555 in the last 10 s");
}

TEST(PeerLogLimiterTest, FlushAllSumsUpWindowsStillOpenSoAStoppingServiceLosesNoCount) {
    LimiterOnManualTime log;
    for (int i = 0; i < 5; ++i) log.limiter.log(5555, "flood");
    log.limiter.log(4242, "once");
    // The clock has not moved, so flushEnded would write nothing here. flushAll sums up 5 less 3
    // for 5555 and stays silent for 4242.
    log.limiter.flushAll();
    EXPECT_EQ(log.lines.back(), "Runner: 2 more refusals from uid 5555 in the last 10 s");
    EXPECT_EQ(std::count_if(
                  log.lines.begin(), log.lines.end(),
                  [](const std::string& line) { return line.find("more refusals") != std::string::npos; }),
              1);
    EXPECT_EQ(log.limiter.flushEnded(), std::nullopt);
}

}  // namespace
}  // namespace qm
