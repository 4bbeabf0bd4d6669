/*
 * Provides the machine's real clock, a clock moved by hand, and the process-wide slot that
 * currentClock reads. The manual clock keeps its times and observers in a shared state under a
 * mutex, and advancing it updates both times before calling the observers.
 */
#include "platform/dispatch/Clock.h"

#include <time.h>

#include <atomic>
#include <map>
#include <vector>

namespace qm {

uint64_t SystemClock::uptimeNanoseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before multiplying: 2 s and 5 ns give 2,000,000,005.
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::chrono::system_clock::time_point SystemClock::now() const {
    return std::chrono::system_clock::now();
}

struct ManualClock::State {
    mutable std::mutex mutex;
    uint64_t uptime = 0;
    std::chrono::system_clock::time_point wall;
    uint64_t nextObserverId = 0;
    std::map<uint64_t, std::shared_ptr<AdvanceObserver>> observers;
};

ManualClock::ManualClock(uint64_t uptimeNanoseconds, std::chrono::system_clock::time_point wallTime)
    : state_(std::make_shared<State>()) {
    state_->uptime = uptimeNanoseconds;
    state_->wall = wallTime;
}

uint64_t ManualClock::uptimeNanoseconds() const {
    std::lock_guard lock(state_->mutex);
    return state_->uptime;
}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

Clock::ObserverToken ManualClock::addAdvanceObserver(AdvanceObserver observer) {
    std::lock_guard lock(state_->mutex);
    const uint64_t id = state_->nextObserverId++;
    state_->observers.emplace(id, std::make_shared<AdvanceObserver>(std::move(observer)));
    // A token may outlive the clock; removal then does nothing.
    std::weak_ptr<State> weakState = state_;
    return ObserverToken([weakState, id] {
        if (auto state = weakState.lock()) {
            std::lock_guard lock(state->mutex);
            state->observers.erase(id);
        }
    });
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::vector<std::shared_ptr<AdvanceObserver>> toCall;
    {
        std::lock_guard lock(state_->mutex);
        // A zero or negative step leaves both times alone, but the observers are still called.
        if (by.count() > 0) {
            state_->uptime += static_cast<uint64_t>(by.count());
            state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        }
        for (auto& [id, observer] : state_->observers) toCall.push_back(observer);
    }
    // Called without the lock, so an observer can read the clock or drop its token. The shared
    // pointers keep each function alive even if it is removed during this loop.
    for (auto& observer : toCall) (*observer)();
}

// Observers are not told of this change, since only the wall time moves.
void ManualClock::setNow(std::chrono::system_clock::time_point wallTime) {
    std::lock_guard lock(state_->mutex);
    state_->wall = wallTime;
}

namespace {

// constinit guarantees initialisation before any dynamic initialiser runs, so static objects
// elsewhere can ask for the clock.
constinit ProcessWide<Clock> installedClock([]() -> std::shared_ptr<Clock> {
    return std::make_shared<SystemClock>();
});

}  // namespace

std::shared_ptr<Clock> currentClock() {
    return installedClock.get();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : Scoped(installedClock, std::move(clock)) {}

}  // namespace qm
