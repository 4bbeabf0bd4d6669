/*
 * Checks main-run-loop timers, the main queue's wake-up hook, nested main loops and the background
 * activity scheduler. Time comes from a ManualClock, so intervals of minutes pass at once and the
 * tests can stop just short of a deadline. Advancing the clock only queues the work: timer tests
 * then drain the main queue themselves, while scheduler tests wait for the queue the run was sent
 * to. The tests that drain or run the main loop must therefore run on the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/dispatch/BackgroundActivityScheduler.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/testing/Counter.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

class RunLoopTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    int fired = 0;

    // Moves the clock, runs the firings this queued on the calling thread, and returns by how much
    // `fired` grew in this step alone.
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
    // The clock now stands at exactly 300 seconds: a deadline equal to the current time counts as
    // passed.
    EXPECT_EQ(step(1s), 1);
    EXPECT_FALSE(timer.isValid());
    // Two more intervals go by, enough to show a timer that was still scheduled.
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
    // Ten intervals without a firing.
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
    // Both timers would be due at one second. The 100 added by the invalidated one keeps the two
    // apart: a wrong firing would give 101, or 100 alone, instead of 1.
    EXPECT_EQ(step(1s), 1);
    EXPECT_EQ(step(5s), 0);
}

// A window system's loop is told of every main block, from whichever thread
// queued it, and drains the queue itself; a timer's firing is such a block.
TEST(MainQueueWakeUp, CalledForEveryMainBlockAndTimerUntilRemoved) {
    test::Counter wakeUps;
    setMainQueueWakeUp([&] { wakeUps.add(); });
    int ran = 0;
    DispatchQueue::main().async([&] { ++ran; });
    // The hook runs on the queueing thread inside async, so the count is already there without
    // waiting, although the block itself has not run.
    EXPECT_EQ(wakeUps.value(), 1);
    DispatchQueue("com.quillmark.test.wakeup").async([&] { DispatchQueue::main().async([&] { ++ran; }); });
    // This block is queued from another thread, so the test has to wait for the hook. `ran` can
    // stay a plain int because the blocks that raise it run only in the drain below.
    ASSERT_TRUE(wakeUps.waitFor(2));
    auto clock = std::make_shared<ManualClock>();
    RunLoopTimer timer(
        5, false, [&](const RunLoopTimer&) { ++ran; }, clock);
    timer.addToMainRunLoop();
    clock->advance(5s);
    ASSERT_TRUE(wakeUps.waitFor(3));
    // Two blocks queued by async and one timer firing.
    EXPECT_EQ(drainMainQueue(), 3u);
    EXPECT_EQ(ran, 3);
    // The hook refers to the local counter, so it must be removed before the test returns.
    setMainQueueWakeUp({});
    DispatchQueue::main().async([] {});
    EXPECT_EQ(wakeUps.value(), 3);
    // Runs the block queued after the removal, so that it is not left for a later test to count.
    drainMainQueue();
}

// A modal window run by a main block keeps serving the main queue: blocks
// queued meanwhile run inside it, in order, and the outer block resumes after.
TEST(MainQueueWakeUp, BlocksRunInsideALoopRunByAMainBlock) {
    std::vector<std::string> order;
    DispatchQueue::main().async([&] {
        order.push_back("outer");
        DispatchQueue::main().async([&] { order.push_back("first"); });
        DispatchQueue::main().async([&] { order.push_back("second"); });
        // The nested loop stops at three entries, "outer" and the two blocks queued by it; the
        // fourth is added only after it returns.
        EXPECT_TRUE(runMainLoopUntil([&] { return order.size() == 3; }));
        order.push_back("outer again");
    });
    drainMainQueue();
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "first", "second", "outer again"}));
}

// The scheduler runs on a serial queue of the test. A manual clock fires on
// the thread that advances it, which only queues the run, so once a block
// sent to that queue afterwards has run, every run the advance caused is
// over and "nothing more ran" can be asserted.
class BackgroundActivitySchedulerTest : public ::testing::Test {
  protected:
    void advance(std::chrono::seconds by) {
        clock->advance(by);
        queue.sync([] {});
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueue queue{"com.quillmark.test.background"};
    test::Counter runs;
};

TEST_F(BackgroundActivitySchedulerTest, RunsEveryIntervalAndStopsWhenInvalidated) {
    BackgroundActivityScheduler scheduler("com.quillmark.test.background", clock, queue);
    scheduler.setRepeats(true);
    scheduler.setInterval(60);
    scheduler.setTolerance(10);
    // Once true it stays true, so a single run on the main thread is enough to fail the check at
    // the end.
    std::atomic<bool> onMain{false};
    scheduler.schedule([&](const BackgroundActivityScheduler::CompletionHandler& completion) {
        onMain = onMain || isMainThread();
        completion(BackgroundActivityScheduler::Result::finished);
        runs.add();
    });
    advance(59s);
    // The tolerance of 10 does not bring the run forward: there is none at 59 seconds and one at
    // 60.
    EXPECT_EQ(runs.value(), 0);
    advance(1s);
    EXPECT_EQ(runs.value(), 1);
    advance(60s);
    EXPECT_EQ(runs.value(), 2);
    scheduler.invalidate();
    advance(600s);
    EXPECT_EQ(runs.value(), 2);
    EXPECT_FALSE(onMain);
    EXPECT_EQ(scheduler.identifier(), "com.quillmark.test.background");
}

// Repeating is not switched on here, so the scheduler's default is tested too: the 50 seconds
// after the first run span ten intervals and bring no other.
TEST_F(BackgroundActivitySchedulerTest, OneShotRunsOnce) {
    BackgroundActivityScheduler scheduler("com.quillmark.test.once", clock, queue);
    scheduler.setInterval(5);
    scheduler.schedule([&](const BackgroundActivityScheduler::CompletionHandler& completion) {
        runs.add();
        completion(BackgroundActivityScheduler::Result::finished);
    });
    advance(5s);
    EXPECT_EQ(runs.value(), 1);
    advance(50s);
    EXPECT_EQ(runs.value(), 1);
}

TEST(BackgroundActivitySchedulerGlobalQueue, RunsOffTheMainThreadByDefault) {
    auto clock = std::make_shared<ManualClock>();
    BackgroundActivityScheduler scheduler("com.quillmark.test.global", clock);
    scheduler.setInterval(5);
    test::Counter runs;
    // Starts as true so that the last check passes only if the activity ran and stored false.
    std::atomic<bool> onMain{true};
    scheduler.schedule([&](const BackgroundActivityScheduler::CompletionHandler& completion) {
        onMain = isMainThread();
        completion(BackgroundActivityScheduler::Result::finished);
        // Counted last: once waitFor sees the count, `onMain` has been written. With no queue of
        // its own to sync with, the test relies on this order.
        runs.add();
    });
    clock->advance(5s);
    ASSERT_TRUE(runs.waitFor(1));
    EXPECT_FALSE(onMain);
}

}  // namespace
}  // namespace qm
