/*
 * Folds a burst of requests into one main-queue block, using a flag that the object and the block
 * share.
 */
#include "app/DeferredUpdate.h"

#include <utility>

#include "platform/dispatch/DispatchQueue.h"

namespace qm::app {

DeferredUpdate::DeferredUpdate(std::function<void()> update)
    : state_(std::make_shared<State>(State{std::move(update), false})) {}

DeferredUpdate::~DeferredUpdate() = default;

void DeferredUpdate::request() {
    if (state_->queued) return;
    state_->queued = true;
    DispatchQueue::main().async([weakState = std::weak_ptr<State>(state_)] {
        const auto state = weakState.lock();
        if (!state) return;
        // Cleared before the update runs, so a request made inside update() queues another run.
        state->queued = false;
        state->update();
    });
}

}  // namespace qm::app
