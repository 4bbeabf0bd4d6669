#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/testing/Counter.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

// Timers aimed at the main queue: a firing is queued during advance() itself,
// so drainMainQueue tells exactly how many handlers a step produced.
class ManualTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    int fired = 0;

    DispatchSourceTimer makeTimer() {
        DispatchSourceTimer timer(DispatchQueue::main(), clock);
        timer.setEventHandler([this] { ++fired; });
        return timer;
    }
    DispatchTime in(std::chrono::nanoseconds offset) const { return DispatchTime::now(*clock) + offset; }
    int step(std::chrono::nanoseconds by) {
        const int before = fired;
        clock->advance(by);
        drainMainQueue();
        return fired - before;
    }
};

TEST_F(ManualTimerTest, OneShotFiresExactlyWhenTheClockPassesItsDeadline) {
    auto timer = makeTimer();
    timer.schedule(in(300s));
    timer.resume();
    EXPECT_EQ(step(300s - 1ns), 0);
    EXPECT_EQ(step(1ns), 1);
    EXPECT_EQ(step(1000s), 0);
}

TEST_F(ManualTimerTest, RepeatingFiresEveryIntervalAndFoldsMissedOnes) {
    auto timer = makeTimer();
    timer.schedule(in(30s), 30s);
    timer.resume();
    EXPECT_EQ(step(29s), 0);
    EXPECT_EQ(step(1s), 1);
    EXPECT_EQ(step(30s), 1);
    EXPECT_EQ(step(95s), 1);  // three periods late: one firing, then back on the grid
    EXPECT_EQ(step(24s), 0);  // now 179 s; the grid point is 180 s
    EXPECT_EQ(step(1s), 1);
    timer.cancel();
}

TEST_F(ManualTimerTest, NothingFiresBeforeTheFirstResume) {
    auto timer = makeTimer();
    timer.schedule(in(1s));
    EXPECT_EQ(step(5s), 0);
    timer.resume();  // the deadline passed while suspended: it fires now
    EXPECT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualTimerTest, PastDeadlineFiresAtOnce) {
    auto timer = makeTimer();
    timer.schedule(DispatchTime{clock->uptimeNanoseconds() - 1'000'000'000});
    timer.resume();
    EXPECT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualTimerTest, SuspendNestsAndHoldsAFiringUntilTheLastResume) {
    auto timer = makeTimer();
    timer.schedule(in(10s));
    timer.resume();
    timer.suspend();
    timer.suspend();
    EXPECT_EQ(step(10s), 0);
    timer.resume();
    EXPECT_EQ(drainMainQueue(), 0u);
    timer.resume();
    EXPECT_EQ(drainMainQueue(), 1u);
}

TEST_F(ManualTimerTest, CancelDropsAFiringAlreadyOnItsWay) {
    auto timer = makeTimer();
    timer.schedule(in(1s));
    timer.resume();
    clock->advance(1s);  // the delivery is now queued on the main queue
    timer.cancel();
    EXPECT_TRUE(timer.isCancelled());
    drainMainQueue();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(step(10s), 0);
}

TEST_F(ManualTimerTest, CancelFromInsideItsOwnHandlerStopsARepeatingTimer) {
    DispatchSourceTimer timer(DispatchQueue::main(), clock);
    timer.setEventHandler([this, timer] {
        ++fired;
        timer.cancel();  // returns at once: the running handler is the caller
    });
    timer.schedule(in(1s), 1s);
    timer.resume();
    EXPECT_EQ(step(1s), 1);
    EXPECT_EQ(step(1s), 0);
    EXPECT_EQ(step(10s), 0);
}

TEST(DispatchSourceTimerTest, CancelWaitsForAHandlerRunningElsewhere) {
    // The handler is mid-run on a worker when another thread cancels: cancel
    // must not return before the handler has finished, and no handler follows.
    const DispatchQueue queue("com.quillmark.test.timer");
    DispatchSourceTimer timer(queue);
    std::atomic<bool> cancelling{false};
    std::atomic<bool> handlerFinished{false};
    std::atomic<int> runs{0};
    test::Counter started;
    timer.setEventHandler([&] {
        ++runs;
        started.add();
        while (!cancelling) std::this_thread::yield();
        std::atomic<int> spin{0};
        while (spin.fetch_add(1) < 200'000) {
        }
        handlerFinished = true;
    });
    timer.schedule(DispatchTime::now(), 1ms);
    timer.resume();
    ASSERT_TRUE(started.waitFor(1));
    bool finishedWhenCancelReturned = false;
    std::thread canceller([&] {
        cancelling = true;
        timer.cancel();
        finishedWhenCancelReturned = handlerFinished;
    });
    canceller.join();
    EXPECT_TRUE(finishedWhenCancelReturned);
    const int runsAtCancel = runs;
    // Deliveries queued before the cancel run now and must find it cancelled;
    // none can be queued after it.
    queue.sync([] {});
    EXPECT_EQ(runs.load(), runsAtCancel);
}

TEST(DispatchSourceTimerTest, RealClockDeadlinesFire) {
    test::Counter fired;
    DispatchSourceTimer past;
    past.setEventHandler([&] { fired.add(); });
    past.schedule(DispatchTime::now() - 5s);
    past.resume();
    DispatchSourceTimer soon;
    soon.setEventHandler([&] { fired.add(); });
    soon.schedule(DispatchTime::now() + 3ms);
    soon.resume();
    EXPECT_TRUE(fired.waitFor(2));
    past.cancel();
    soon.cancel();
}

TEST(DispatchSourceTimerTest, ManyTimersFireInDeadlineOrder) {
    auto clock = std::make_shared<ManualClock>();
    std::vector<int> order;
    std::vector<DispatchSourceTimer> timers;
    for (int i = 0; i < 200; ++i) {
        DispatchSourceTimer timer(DispatchQueue::main(), clock);
        const int slot = (i * 37) % 200;  // armed out of order
        timer.setEventHandler([&order, slot] { order.push_back(slot); });
        timer.schedule(DispatchTime::now(*clock) + std::chrono::milliseconds(slot + 1));
        timer.resume();
        timers.push_back(timer);
    }
    for (int i = 0; i < 200; ++i) {
        clock->advance(1ms);
        drainMainQueue();
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace qm
