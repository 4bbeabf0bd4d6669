/*
 * Checks on a manual clock that an earlier signal satisfies a wait and that an unsignalled wait
 * times out, without real delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMSemaphore.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

TEST(QMSemaphoreTest, EarlierSignalMakesTheWaitSucceedAtOnce) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    QMSemaphore semaphore;
    semaphore.signalMessageReceived();
    EXPECT_EQ(semaphore.waitMessageForCompletion(DispatchTime::now()), DispatchTimeoutResult::success);
}

TEST(QMSemaphoreTest, WithoutASignalTheWaitTimesOutAtTheDeadline) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    QMSemaphore semaphore;
    // The deadline is fixed before the thread starts, so the wait times out whether the clock is
    // advanced before or after it begins.
    const auto deadline = DispatchTime::now() + 10s;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = static_cast<int>(semaphore.waitMessageForCompletion(deadline)); });
    clock->advance(10s);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(DispatchTimeoutResult::timedOut));
}

}  // namespace
}  // namespace qm
