#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/BackgroundActivityScheduler.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/testing/Counter.h"
#include "platform/dispatch/RunLoop.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

class RunLoopTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    int fired = 0;

    int step(std::chrono::nanoseconds by) {
        const int before = fired;
        clock->advance(by);
        drainMainQueue();
        return fired - before;
    }
};

TEST_F(RunLoopTimerTest, OneShotFiresOnceOnTheMainThreadAndInvalidatesItself) {
    RunLoopTimer timer(
        300, false,
        [this](const RunLoopTimer&) {
            EXPECT_TRUE(isMainThread());
            ++fired;
        },
        clock);
    timer.setTolerance(0.5);
    EXPECT_EQ(timer.tolerance(), 0.5);
    timer.addToMainRunLoop();
    EXPECT_EQ(step(299s), 0);
    EXPECT_TRUE(timer.isValid());
    EXPECT_EQ(step(1s), 1);
    EXPECT_FALSE(timer.isValid());
    EXPECT_EQ(step(600s), 0);
}

TEST_F(RunLoopTimerTest, RepeatingFiresUntilInvalidated) {
    RunLoopTimer timer(
        30, true, [this](const RunLoopTimer&) { ++fired; }, clock);
    timer.addToMainRunLoop();
    EXPECT_EQ(step(30s), 1);
    EXPECT_EQ(step(30s), 1);
    timer.invalidate();
    EXPECT_FALSE(timer.isValid());
    EXPECT_EQ(step(300s), 0);
}

TEST_F(RunLoopTimerTest, InvalidateFromInsideTheActionAndBeforeFiring) {
    RunLoopTimer selfStopping(
        1, true,
        [this](const RunLoopTimer& timer) {
            ++fired;
            timer.invalidate();
        },
        clock);
    selfStopping.addToMainRunLoop();
    RunLoopTimer neverFires(
        1, true, [this](const RunLoopTimer&) { fired += 100; }, clock);
    neverFires.addToMainRunLoop();
    neverFires.invalidate();
    EXPECT_EQ(step(1s), 1);
    EXPECT_EQ(step(5s), 0);
}

TEST(BackgroundActivitySchedulerTest, RunsEveryIntervalAndStopsWhenInvalidated) {
    auto clock = std::make_shared<ManualClock>();
    BackgroundActivityScheduler scheduler("com.quillmark.test.background", clock);
    scheduler.setRepeats(true);
    scheduler.setInterval(60);
    scheduler.setTolerance(10);
    test::Counter runs;
    std::atomic<bool> onMain{false};
    scheduler.schedule([&](const BackgroundActivityScheduler::CompletionHandler& completion) {
        onMain = onMain || isMainThread();
        completion(BackgroundActivityScheduler::Result::finished);
        runs.add();
    });
    clock->advance(59s);
    clock->advance(1s);
    ASSERT_TRUE(runs.waitFor(1));
    clock->advance(60s);
    ASSERT_TRUE(runs.waitFor(2));
    scheduler.invalidate();
    clock->advance(600s);
    EXPECT_EQ(runs.value(), 2);
    EXPECT_FALSE(onMain);
    EXPECT_EQ(scheduler.identifier(), "com.quillmark.test.background");
}

TEST(BackgroundActivitySchedulerTest, OneShotRunsOnce) {
    auto clock = std::make_shared<ManualClock>();
    BackgroundActivityScheduler scheduler("com.quillmark.test.once", clock);
    scheduler.setInterval(5);
    test::Counter runs;
    scheduler.schedule([&](const BackgroundActivityScheduler::CompletionHandler& completion) {
        runs.add();
        completion(BackgroundActivityScheduler::Result::finished);
    });
    clock->advance(5s);
    ASSERT_TRUE(runs.waitFor(1));
    clock->advance(50s);
    EXPECT_EQ(runs.value(), 1);
}

}  // namespace
}  // namespace qm
