#include "platform/dispatch/DispatchSemaphore.h"

#include "platform/dispatch/DispatchInternal.h"

namespace qm {

struct DispatchSemaphore::State : dispatch_detail::Waitable {
    int64_t value = 0;
    int64_t waiters = 0;
};

DispatchSemaphore::DispatchSemaphore(int64_t value) : state_(std::make_shared<State>()) {
    state_->value = value;
}

bool DispatchSemaphore::signal() const {
    // The waiter may destroy this handle as soon as the count is up; the
    // local reference keeps the state alive for the wake-up after it.
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        ++state->value;
        if (state->waiters == 0) return false;
    }
    state->condition.notify_one();
    return true;
}

DispatchTimeoutResult DispatchSemaphore::wait(DispatchTime deadline) const {
    std::unique_lock lock(state_->mutex);
    ++state_->waiters;
    const bool signalled = dispatch_detail::waitUntil(
        state_, lock, [this] { return state_->value > 0; }, deadline);
    --state_->waiters;
    if (!signalled) return DispatchTimeoutResult::timedOut;
    --state_->value;
    return DispatchTimeoutResult::success;
}

}  // namespace qm
