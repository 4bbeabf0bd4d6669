/*
 * A counting semaphore over a shared mutex and condition: signal adds one to the value, and wait
 * takes one away once the value is above zero, or gives up at its deadline.
 */
#include "platform/dispatch/QMDispatchSemaphore.h"

#include "platform/dispatch/QMDispatchInternal.h"

namespace qm {

struct DispatchSemaphore::State : dispatch_detail::Waitable {
    int64_t value = 0;
    int64_t waiters = 0;
};

DispatchSemaphore::DispatchSemaphore(int64_t value) : state_(std::make_shared<State>()) { state_->value = value; }

bool DispatchSemaphore::signal() const {
    std::lock_guard lock(state_->mutex);
    ++state_->value;
    if (state_->waiters == 0) return false;
    state_->condition.notify_one();
    return true;
}

DispatchTimeoutResult DispatchSemaphore::wait(DispatchTime deadline) const {
    std::unique_lock lock(state_->mutex);
    // Counted under the lock before sleeping, so signal can tell whether to notify.
    ++state_->waiters;
    const bool signalled = dispatch_detail::waitUntil(state_, lock, [this] { return state_->value > 0; }, deadline);
    --state_->waiters;
    if (!signalled) return DispatchTimeoutResult::timedOut;
    --state_->value;
    return DispatchTimeoutResult::success;
}

}  // namespace qm
