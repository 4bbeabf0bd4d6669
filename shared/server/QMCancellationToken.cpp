/*
 * Setting the flag and listing a handler happen under one mutex. A handler is therefore either
 * listed before cancellation and run by cancel(), or registered after it and run at once, and it
 * cannot slip between the two.
 */
#include "shared/server/QMCancellationToken.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qm {

struct QMCancellationToken::State {
    std::atomic<bool> cancelled{false};
    // Held while handlers run, so a registration that goes away waits for them.
    std::recursive_mutex mutex;
    // Weak, so the list does not keep a handler alive once its registration is gone.
    std::vector<std::weak_ptr<Registration::Entry>> entries;
};

struct QMCancellationToken::Registration::Entry {
    std::function<void()> handler;
    std::weak_ptr<State> state;
};

QMCancellationToken::QMCancellationToken() : state_(std::make_shared<State>()) {}

void QMCancellationToken::cancel() const {
    std::lock_guard lock(state_->mutex);
    // The flag is set before any handler runs, so a handler that calls cancel() again passes the
    // recursive mutex and returns here.
    if (state_->cancelled.exchange(true)) return;
    for (auto& weakEntry : state_->entries)
        if (auto entry = weakEntry.lock(); entry && entry->handler) entry->handler();
    state_->entries.clear();
}

bool QMCancellationToken::isCancelled() const {
    return state_->cancelled.load();
}

QMCancellationToken::Registration QMCancellationToken::onCancel(std::function<void()> handler) const {
    Registration registration;
    registration.entry_ =
        std::make_shared<Registration::Entry>(Registration::Entry{std::move(handler), state_});
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load()) {
        registration.entry_->handler();
    } else {
        state_->entries.push_back(registration.entry_);
    }
    return registration;
}

QMCancellationToken::Registration::~Registration() {
    if (!entry_) return;
    // The state may already be gone if the registration outlived every token.
    if (auto state = entry_->state.lock()) {
        std::lock_guard lock(state->mutex);
        entry_->handler = nullptr;
        std::erase_if(state->entries, [this](const auto& weak) {
            auto locked = weak.lock();
            return !locked || locked == entry_;
        });
    }
}

}  // namespace qm
