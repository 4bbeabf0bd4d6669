/*
 * Drives the four refresh timers with a hand-moved clock and checks what reaches the owner and the
 * debug log. Every test starts timers, calls advance() to pass time and run what came due, then
 * compares the delegate's recorded calls or the logged lines. The fixture holds the only lasting
 * strong reference to the delegate, which lets one test take the owner away while timers are still
 * running.
 */
#include "agent/sync/PolicyAndSettingsTimers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

// Records which handler ran, in order. Unlike a real owner it never starts a timer again, so a
// second entry could only come from a timer that repeats by itself.
class RecordingTimersDelegate : public PolicyAndSettingsTimersDelegate {
  public:
    void applicationFilesAndVersionsUpdateTimerFired() override {
        calls.push_back("applicationFilesAndVersions");
    }
    void serviceTagsUpdateTimerFired() override { calls.push_back("serviceTags"); }
    void configurationsUpdateTimerFired() override { calls.push_back("configurations"); }
    void elevationConfigurationUpdateTimerFired() override { calls.push_back("elevationConfiguration"); }

    std::vector<std::string> calls;  // the main thread alone touches it
};

class PolicyAndSettingsTimersTest : public ::testing::Test {
  protected:
    void SetUp() override { timers->setDelegate(delegate); }
    // Stopping logs through the sink, which writes to debugLines, so it is done here while the
    // fixture's members still exist.
    void TearDown() override { timers->stopAllTimers(); }

    // Moving the clock only makes timers due; draining the main queue afterwards lets their
    // handlers run before the test looks at the calls.
    void advance(std::chrono::seconds by) {
        clock->advance(by);
        drainMainQueue();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::string> debugLines;
    // Declared after debugLines because the sink writes there: members are destroyed in reverse
    // order, so the timers go first.
    std::shared_ptr<PolicyAndSettingsTimers> timers =
        std::make_shared<PolicyAndSettingsTimers>(clock, [this](OSLogType level, const std::string& message) {
            if (level == OSLogType::debug) debugLines.push_back(message);
        });
    std::shared_ptr<RecordingTimersDelegate> delegate = std::make_shared<RecordingTimersDelegate>();
};

TEST_F(PolicyAndSettingsTimersTest, EachTimerFiresOnceAfterItsIntervalAndNamesItselfWhenStarted) {
    struct Case {
        // A pointer to the start operation, so that one loop can drive all four timers.
        void (PolicyAndSettingsTimers::*start)();
        std::chrono::seconds interval;
        double tolerance;
        std::string call;
        std::string startText;
    };
    const Case cases[] = {
        {&PolicyAndSettingsTimers::startApplicationFilesAndVersionsUpdateTimer, 300s, 30.0,
         "applicationFilesAndVersions",
         "Application Timers: Staring Application Files and Version update timer for 300.0 seconds"},
        {&PolicyAndSettingsTimers::startServiceTagsUpdateTimer, 300s, 30.0, "serviceTags",
         "Application Timers: Staring Service Tags update timer for 300.0 seconds"},
        {&PolicyAndSettingsTimers::startConfigurationsUpdateTimer, 3600s, 60.0, "configurations",
         "Application Timers: Staring Configuration update timer for 3600.0 seconds"},
        {&PolicyAndSettingsTimers::startElevationConfigurationUpdateTimer, 86400s, 3600.0,
         "elevationConfiguration", "Application Timers: Staring Elevation Configuration update timer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The cases share one fixture and one clock, so the records of the case before are
        // dropped.
        delegate->calls.clear();
        debugLines.clear();
        ((*timers).*c.start)();
        EXPECT_EQ(debugLines, std::vector<std::string>{c.startText});
        // For 300 s: nothing at 299 s, one call at 300 s, and still one call 900 s later. The next
        // case then starts with the clock at 1200 s, so an interval has to count from the start of
        // its timer.
        advance(c.interval - 1s);
        EXPECT_TRUE(delegate->calls.empty());
        advance(1s);
        EXPECT_EQ(delegate->calls, std::vector<std::string>{c.call});
        advance(c.interval * 3);  // one-shot: no further firing until started again
        EXPECT_EQ(delegate->calls, std::vector<std::string>{c.call});
    }
    // Read after the loop, once each timer has been started.
    EXPECT_EQ(timers->elevationConfigurationUpdateTimer().timer()->tolerance(), 3600.0);
    EXPECT_EQ(timers->configurationsUpdateTimer().timer()->tolerance(), 60.0);
    EXPECT_EQ(timers->serviceTagsUpdateTimer().timer()->tolerance(), 30.0);
    EXPECT_EQ(timers->applicationFilesAndVersionsUpdateTimer().timer()->tolerance(), 30.0);
}

TEST_F(PolicyAndSettingsTimersTest, StopAllTimersStopsTheFourInFieldOrder) {
    timers->startApplicationFilesAndVersionsUpdateTimer();
    timers->startServiceTagsUpdateTimer();
    timers->startConfigurationsUpdateTimer();
    timers->startElevationConfigurationUpdateTimer();
    // Drops the four start lines, leaving just the stop lines to compare.
    debugLines.clear();
    timers->stopAllTimers();
    EXPECT_EQ(debugLines, (std::vector<std::string>{
                              "Application Timers: Stopping Application Files and Version update timer",
                              "Application Timers: Stopping Service Tags update timer",
                              "Application Timers: Stopping Configurations update timer",
                              "Application Timers: Stopping Elevation Configuration update timer",
                          }));
    // The longest of the four intervals, so a timer left running would have fired by now.
    advance(86400s);
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(PolicyAndSettingsTimersTest, AFireAfterTheOwnerIsGoneDoesNothing) {
    timers->startApplicationFilesAndVersionsUpdateTimer();
    timers->startServiceTagsUpdateTimer();
    // Shows that the fixture's reference was the last strong one; had the timers kept the delegate
    // alive, the assertion below would end the test.
    std::weak_ptr<RecordingTimersDelegate> gone = delegate;
    delegate.reset();
    ASSERT_TRUE(gone.expired());
    advance(300s);  // nothing to call and nothing to crash on

    // A delegate set again later is reached by the timers started after it.
    auto owner = std::make_shared<RecordingTimersDelegate>();
    timers->setDelegate(owner);
    timers->startServiceTagsUpdateTimer();
    advance(300s);
    // One entry only: the firings missed while there was no owner are not made up for.
    EXPECT_EQ(owner->calls, std::vector<std::string>{"serviceTags"});
}

}  // namespace
}  // namespace qm
