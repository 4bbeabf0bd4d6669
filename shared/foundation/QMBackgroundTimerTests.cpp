#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/testing/Counter.h"
#include "shared/foundation/QMBackgroundTimer.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

class CountingDelegate : public QMBackgroundTimerDelegate {
  public:
    explicit CountingDelegate(test::Counter& counter) : counter_(counter) {}
    void backgroundTimerFired() override {
        EXPECT_FALSE(isMainThread());
        counter_.add();
    }

  private:
    test::Counter& counter_;
};

// The timer runs on a serial queue of the test. A manual clock fires on the
// thread that advances it, which only queues the run, so once a block sent
// to that queue afterwards has run, every run the advance caused is over
// and "nothing more fired" can be asserted.
class QMBackgroundTimerTest : public ::testing::Test {
  protected:
    void advance(std::chrono::seconds by) {
        clock->advance(by);
        queue.sync([] {});
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueue queue{"com.quillmark.test.background-timer"};
    test::Counter fired;
    std::shared_ptr<QMBackgroundTimer> timer = std::make_shared<QMBackgroundTimer>(clock, queue);
};

TEST_F(QMBackgroundTimerTest, CallsTheDelegateEveryIntervalAndStops) {
    auto delegate = std::make_shared<CountingDelegate>(fired);
    timer->setDelegate(delegate);
    EXPECT_EQ(timer->delegate(), delegate);
    timer->start(60, 5, true);
    advance(59s);
    EXPECT_EQ(fired.value(), 0);
    advance(1s);
    EXPECT_EQ(fired.value(), 1);
    advance(60s);
    EXPECT_EQ(fired.value(), 2);
    timer->stop();
    advance(600s);
    EXPECT_EQ(fired.value(), 2);
}

// A one-shot timer that is stopped and started again (a quiet period
// re-armed by each new event) must fire one interval after the new start.
TEST_F(QMBackgroundTimerTest, StoppedTimerStartsAgain) {
    auto delegate = std::make_shared<CountingDelegate>(fired);
    timer->setDelegate(delegate);
    timer->start(300, 10, false);
    advance(200s);
    timer->stop();
    timer->start(300, 10, false);
    advance(200s);
    EXPECT_EQ(fired.value(), 0);  // the first arming was replaced
    advance(100s);
    EXPECT_EQ(fired.value(), 1);
    advance(600s);
    EXPECT_EQ(fired.value(), 1);  // one-shot
    timer->start(300, 10, false);
    advance(300s);
    EXPECT_EQ(fired.value(), 2);  // a timer that fired once starts again too
    timer->stop();
}

TEST_F(QMBackgroundTimerTest, KeepsRunningWithoutItsDelegate) {
    auto delegate = std::make_shared<CountingDelegate>(fired);
    timer->setDelegate(delegate);
    timer->start(10, 0, true);
    advance(10s);
    EXPECT_EQ(fired.value(), 1);
    delegate.reset();  // held weakly: gone now
    // A run without a delegate still completes as finished, so the next one
    // is scheduled: a new delegate hears it.
    advance(10s);
    EXPECT_EQ(fired.value(), 1);
    auto second = std::make_shared<CountingDelegate>(fired);
    timer->setDelegate(second);
    advance(10s);
    EXPECT_EQ(fired.value(), 2);
    timer->stop();
}

}  // namespace
}  // namespace qm
