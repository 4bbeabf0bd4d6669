/*
 * Counts outstanding work and releases waiters and queued notifications when the count falls to
 * zero. Copies of a group share one state, so work started through one copy can be awaited through
 * another.
 */
#include "platform/dispatch/DispatchGroup.h"

#include <vector>

#include "platform/dispatch/DispatchInternal.h"

namespace qm {

struct DispatchGroup::State : dispatch_detail::Waitable {
    int64_t count = 0;
    std::vector<std::pair<DispatchQueue, DispatchBlock>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() const {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() const {
    // A waiter may destroy this handle once the count is zero.
    const std::shared_ptr<State> state = state_;
    std::vector<std::pair<DispatchQueue, DispatchBlock>> notifications;
    {
        std::lock_guard lock(state->mutex);
        if (state->count == 0) dispatch_detail::fatal("group left more often than entered");
        // After two enters, the first leave takes the count from 2 to 1 and stops here; the second
        // reaches 0 and goes on.
        if (--state->count > 0) return;
        // Swapping empties the list, so each notification is queued once even if the group is used
        // again.
        notifications.swap(state->notifications);
        state->condition.notify_all();
    }
    for (auto& [queue, block] : notifications) queue.async(std::move(block));
}

void DispatchGroup::async(const DispatchQueue& queue, DispatchBlock block) const {
    // Entered before queueing, so a wait right after this call can't find the group empty while
    // the block is still pending.
    enter();
    queue.async([group = *this, block = std::move(block)] {
        block();
        group.leave();
    });
}

DispatchTimeoutResult DispatchGroup::wait(DispatchTime deadline) const {
    std::unique_lock lock(state_->mutex);
    const bool empty = dispatch_detail::waitUntil(
        state_, lock, [this] { return state_->count == 0; }, deadline);
    return empty ? DispatchTimeoutResult::success : DispatchTimeoutResult::timedOut;
}

void DispatchGroup::notify(const DispatchQueue& queue, DispatchBlock block) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    // The group is already empty, so no later leave is needed to start the block.
    queue.async(std::move(block));
}

}  // namespace qm
