/*
 * Runs tasks on their real threads to check that value() passes on a body's result or exception,
 * that cancel() reaches both a sleeping body and one polling its request token, and that failures
 * are sorted by isCancellation.
 */
#include "agent/sync/CancellableTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "shared/server/QMHttpTransport.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

TEST(CancellableTask, GivesItsBodysResultOrError) {
    CancellableTask<int> answer([](const TaskContext&) { return 42; });
    EXPECT_EQ(answer.value(), 42);
    CancellableTask<int> failing([](const TaskContext&) -> int { throw std::runtime_error("no"); });
    EXPECT_THROW(failing.value(), std::runtime_error);
}

TEST(CancellableTask, CancellingEndsASleepAndAbortsRequests) {
    CancellableTask<bool> sleeper([](const TaskContext& task) {
        // A day outlasts any test run, so value() comes back soon only if the stop request cuts
        // the sleep short. It makes no difference whether cancel() comes before or during the
        // sleep.
        task.sleep(24h);
        return true;
    });
    sleeper.cancel();
    EXPECT_TRUE(sleeper.isCancelled());
    try {
        sleeper.value();
        FAIL() << "the sleep was not cancelled";
    } catch (const std::exception& error) {
        EXPECT_TRUE(isCancellation(error));
    }

    // This body never calls checkCancellation, so it returns normally once the token changes and
    // value() gives true instead of throwing.
    CancellableTask<bool> requester([](const TaskContext& task) {
        while (!task.requestToken().isCancelled()) std::this_thread::yield();
        return true;
    });
    requester.cancel();
    EXPECT_TRUE(requester.value());
}

TEST(CancellableTask, OnlyCancellationsAreCancellations) {
    EXPECT_EQ(errorCode(QMTransportError(QMTransportError::Kind::cancelled, "cancelled")),
              kCancelledRequestErrorCode);
    EXPECT_TRUE(isCancellation(QMTransportError(QMTransportError::Kind::cancelled, "cancelled")));
    EXPECT_TRUE(isCancellation(TaskCancellationError()));
    // The class is the same as above; the kind alone makes the difference.
    EXPECT_FALSE(isCancellation(QMTransportError(QMTransportError::Kind::timedOut, "slow")));
    EXPECT_FALSE(isCancellation(std::runtime_error("other")));
}

}  // namespace
}  // namespace qm
