#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/foundation/QMTimer.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

class QMTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QMTimer timer{300, 5, clock};
    int fired = 0;

    void SetUp() override {
        timer.setTimerFire([this] { ++fired; });
    }
    int step(std::chrono::nanoseconds by) {
        const int before = fired;
        clock->advance(by);
        drainMainQueue();
        return fired - before;
    }
};

TEST_F(QMTimerTest, IntervalsAndTolerancesNotAboveZeroSelectTheDefaults) {
    struct Case {
        double interval;
        double tolerance;
        double expectedInterval;
        double expectedTolerance;
    };
    const Case cases[] = {
        {0, 0, 300, 5},   {-1, -0.5, 300, 5}, {std::nan(""), std::nan(""), 300, 5},
        {5, 0.5, 5, 0.5}, {0, 0, 300, 5},  // the defaults survive an explicit start
    };
    for (const auto& c : cases) {
        timer.start(c.interval, c.tolerance, false);
        ASSERT_TRUE(timer.timer());
        EXPECT_EQ(timer.timer()->timeInterval(), c.expectedInterval) << c.interval;
        EXPECT_EQ(timer.timer()->tolerance(), c.expectedTolerance) << c.tolerance;
        timer.stop();
        EXPECT_FALSE(timer.timer());
    }
    EXPECT_EQ(timer.interval(), 300);
    EXPECT_EQ(timer.tolerance(), 5);
}

TEST_F(QMTimerTest, OneShotFiresOnceAfterTheDefaultInterval) {
    timer.start(0, 0, false);
    EXPECT_EQ(step(299s), 0);
    EXPECT_EQ(step(1s), 1);
    EXPECT_EQ(step(600s), 0);
    EXPECT_FALSE(timer.timer()->isValid());  // the reference stays until stop
    timer.stop();
}

TEST_F(QMTimerTest, RepeatingFiresUntilStoppedAndUsesTheCurrentAction) {
    timer.start(30, 0, true);
    EXPECT_EQ(step(30s), 1);
    int other = 0;
    timer.setTimerFire([&] { ++other; });
    EXPECT_EQ(step(30s), 0);
    EXPECT_EQ(other, 1);
    timer.stop();
    EXPECT_EQ(step(300s), 0);
    EXPECT_EQ(other, 1);
}

TEST_F(QMTimerTest, StopOffTheMainQueueIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([this] { timer.stop(); }).join(), "main queue");
}

TEST_F(QMTimerTest, StopBeforeStartAndStartAfterStop) {
    timer.stop();
    EXPECT_FALSE(timer.timer());
    timer.start(10, 0, false);
    timer.stop();
    timer.start(20, 0, false);
    EXPECT_EQ(step(10s), 0);
    EXPECT_EQ(step(10s), 1);
}

// A start while an earlier timer is still pending replaces that timer: a
// chain that starts its timer again from the fire action, started once more
// from outside meanwhile (a policy update while it waits), goes on as one
// chain, firing once an interval, not as two.
TEST_F(QMTimerTest, StartOnARunningTimerReplacesItSoTheChainRunsOnce) {
    const struct {
        const char* name;
        bool repeats;
        bool chained;  // the fire action stops the timer and starts it again
    } cases[] = {
        {"one-shot", false, false},
        {"repeating", true, false},
        {"one-shot chain", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fires = 0;
        timer.setTimerFire([&] {
            ++fires;
            if (!c.chained) return;
            timer.stop();
            timer.start(10, 0, false);
        });
        timer.start(10, 0, c.repeats);
        clock->advance(4s);
        drainMainQueue();
        // Started again 4 s in: the first timer would have fired at 10 s.
        timer.start(10, 0, c.repeats);
        clock->advance(6s);
        drainMainQueue();
        EXPECT_EQ(fires, 0);
        clock->advance(4s);
        drainMainQueue();
        EXPECT_EQ(fires, 1);
        // Each later interval fires once at most, at 24 s and 34 s for a
        // timer that goes on.
        for (int i = 0; i < 2; ++i) {
            clock->advance(10s);
            drainMainQueue();
        }
        EXPECT_EQ(fires, c.repeats || c.chained ? 3 : 1);
        timer.stop();
        clock->advance(60s);
        drainMainQueue();
        EXPECT_EQ(fires, c.repeats || c.chained ? 3 : 1);
    }
}

}  // namespace
}  // namespace qm
