#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/testing/Counter.h"
#include "platform/dispatch/RunLoop.h"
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

TEST(QMBackgroundTimerTest, CallsTheDelegateEveryIntervalAndStops) {
    auto clock = std::make_shared<ManualClock>();
    auto timer = std::make_shared<QMBackgroundTimer>(clock);
    test::Counter fired;
    auto delegate = std::make_shared<CountingDelegate>(fired);
    timer->setDelegate(delegate);
    EXPECT_EQ(timer->delegate(), delegate);
    timer->start(60, 5, true);
    clock->advance(60s);
    ASSERT_TRUE(fired.waitFor(1));
    clock->advance(60s);
    ASSERT_TRUE(fired.waitFor(2));
    timer->stop();
    clock->advance(600s);
    EXPECT_EQ(fired.value(), 2);
}

TEST(QMBackgroundTimerTest, KeepsRunningWithoutItsDelegate) {
    auto clock = std::make_shared<ManualClock>();
    auto timer = std::make_shared<QMBackgroundTimer>(clock);
    test::Counter fired;
    auto delegate = std::make_shared<CountingDelegate>(fired);
    timer->setDelegate(delegate);
    timer->start(10, 0, true);
    clock->advance(10s);
    ASSERT_TRUE(fired.waitFor(1));
    delegate.reset();  // held weakly: gone now
    // A run without a delegate still completes as finished, so the next one
    // is scheduled: a new delegate hears it.
    clock->advance(10s);
    auto second = std::make_shared<CountingDelegate>(fired);
    timer->setDelegate(second);
    clock->advance(10s);
    ASSERT_TRUE(fired.waitFor(2));
    timer->stop();
}

}  // namespace
}  // namespace qm
