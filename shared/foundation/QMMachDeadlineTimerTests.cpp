#include <gtest/gtest.h>

#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/testing/Counter.h"
#include "shared/foundation/QMMachDeadlineTimer.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

// The handler is aimed at the main queue so that every firing shows in
// drainMainQueue as soon as the clock has moved.
class QMMachDeadlineTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    int fired = 0;

    std::unique_ptr<QMMachDeadlineTimer> makeTimer(std::chrono::nanoseconds fromNow) {
        return std::make_unique<QMMachDeadlineTimer>(
            DispatchTime::now(*clock) + fromNow, [this] { ++fired; }, clock, DispatchQueue::main());
    }
    int step(std::chrono::nanoseconds by) {
        const int before = fired;
        clock->advance(by);
        drainMainQueue();
        return fired - before;
    }
};

TEST_F(QMMachDeadlineTimerTest, NeverStartedNeverFires) {
    auto timer = makeTimer(1s);
    EXPECT_EQ(timer->suspendCount(), 1);
    EXPECT_EQ(step(10s), 0);
    timer.reset();
    EXPECT_EQ(step(10s), 0);
}

TEST_F(QMMachDeadlineTimerTest, FiresOnceAtTheDeadlineAfterStart) {
    auto timer = makeTimer(9s);
    timer->start();
    EXPECT_EQ(step(9s - 1ns), 0);
    EXPECT_EQ(step(1ns), 1);
    EXPECT_EQ(step(100s), 0);
}

TEST_F(QMMachDeadlineTimerTest, PastDeadlineFiresAsSoonAsStarted) {
    auto timer = makeTimer(-1s);
    EXPECT_EQ(drainMainQueue(), 0u);
    timer->start();
    EXPECT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(fired, 1);
}

TEST_F(QMMachDeadlineTimerTest, SuspendCountRules) {
    {  // start twice resumes once: one stop suspends it again
        auto timer = makeTimer(1s);
        timer->start();
        timer->start();
        EXPECT_EQ(timer->suspendCount(), 0);
        timer->stop();
        EXPECT_EQ(timer->suspendCount(), 1);
        EXPECT_EQ(step(2s), 0);
        timer->start();
        EXPECT_EQ(drainMainQueue(), 1u);
    }
    {  // stop, stop, start leaves it suspended; the second start lets it fire
        auto timer = makeTimer(1s);
        timer->stop();
        timer->stop();
        timer->start();
        EXPECT_EQ(timer->suspendCount(), 2);
        EXPECT_EQ(step(2s), 0);
        timer->start();
        EXPECT_EQ(step(0s), 0);
        timer->start();
        EXPECT_EQ(timer->suspendCount(), 0);
        EXPECT_EQ(drainMainQueue(), 1u);
    }
    EXPECT_EQ(fired, 2);
}

TEST_F(QMMachDeadlineTimerTest, NoHandlerOnceDestructionHasBegun) {
    auto timer = makeTimer(1s);
    timer->start();
    clock->advance(1s);  // the firing is on its way to the main queue
    timer.reset();
    drainMainQueue();  // the delivery runs and finds the timer cancelled
    EXPECT_EQ(fired, 0);
}

TEST_F(QMMachDeadlineTimerTest, HandlerMayDestroyItsOwnTimer) {
    // The owner of a timer may let go of it from inside the handler (the
    // last reference to an answered message goes there): the destruction
    // must neither wait for the running handler nor free it under its feet.
    std::unique_ptr<QMMachDeadlineTimer> timer;
    timer = std::make_unique<QMMachDeadlineTimer>(
        DispatchTime::now(*clock) + 1s,
        [this, &timer, guard = std::make_shared<int>(7)] {
            timer.reset();
            fired += *guard == 7 ? 1 : 100;
        },
        clock, DispatchQueue::main());
    timer->start();
    timer->stop();
    timer->start();
    EXPECT_EQ(step(1s), 1);
    EXPECT_FALSE(timer);
    EXPECT_EQ(step(10s), 0);
}

TEST(QMMachDeadlineTimerRealClockTest, RunsOnAPlatformQueue) {
    test::Counter fired;
    QMMachDeadlineTimer timer(DispatchTime::now() + 1ms, [&] {
        EXPECT_FALSE(isMainThread());
        fired.add();
    });
    timer.start();
    EXPECT_TRUE(fired.waitFor(1));
}

}  // namespace
}  // namespace qm
