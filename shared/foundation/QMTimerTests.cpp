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

}  // namespace
}  // namespace qm
