#include <algorithm>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchInternal.h"

namespace qm::dispatch_detail {

namespace {

uint64_t steadyNanoseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Far enough for any timer, near enough that steady_clock arithmetic never overflows.
constexpr uint64_t kFarFuture = uint64_t{1} << 62;

}  // namespace

TimerScheduler::TimerScheduler() : manual_(false) {
    std::thread([this] { threadMain(); }).detach();
}

TimerScheduler::TimerScheduler(std::weak_ptr<Clock> manualClock)
    : manual_(true), manualClock_(std::move(manualClock)) {}

std::shared_ptr<TimerScheduler> TimerScheduler::forClock(const std::shared_ptr<Clock>& clock) {
    if (!clock->isManual()) {
        // Its thread runs until the process ends, so it is never destroyed.
        static auto& realTime = *new std::shared_ptr<TimerScheduler>(std::make_shared<TimerScheduler>());
        return realTime;
    }
    static std::mutex registryMutex;
    static auto& registry =
        *new std::vector<std::pair<std::weak_ptr<Clock>, std::shared_ptr<TimerScheduler>>>();
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& [weakClock, scheduler] : registry) {
        if (weakClock.lock() == clock) return scheduler;
    }
    auto scheduler = std::make_shared<TimerScheduler>(std::weak_ptr<Clock>(clock));
    scheduler->advanceToken_ = clock->addAdvanceObserver([weak = std::weak_ptr<TimerScheduler>(scheduler)] {
        if (auto strong = weak.lock()) strong->fireDue();
    });
    registry.emplace_back(clock, scheduler);
    return scheduler;
}

uint64_t TimerScheduler::manualNow() const {
    const auto clock = manualClock_.lock();
    return clock ? clock->uptimeNanoseconds() : 0;
}

bool TimerScheduler::arm(const std::shared_ptr<TimerTarget>& target, DispatchTime deadline,
                         const Clock& clock) {
    if (deadline.isDistantFuture()) {
        disarm(*target);
        return false;
    }
    uint64_t key = deadline.uptimeNanoseconds;
    if (!manual_) {
        // Real clocks all run at the rate of steady_clock; only their origins differ.
        const uint64_t clockNow = clock.uptimeNanoseconds();
        const uint64_t ahead = key > clockNow ? std::min(key - clockNow, kFarFuture) : 0;
        key = steadyNanoseconds() + ahead;
    }
    std::lock_guard lock(mutex_);
    if (target->armed_) deadlines_.erase(target->slot_);
    target->slot_ = deadlines_.emplace(key, target);
    target->armed_ = true;
    if (manual_) return key <= manualNow();
    // The thread needs waking only when it sleeps past the new deadline; while
    // it is awake it looks at the map again before it sleeps. Deadlines armed
    // one after another (one per authorization message) then cost no wake-up.
    if (key < sleepingUntil_) changed_.notify_one();
    return false;
}

void TimerScheduler::disarm(TimerTarget& target) {
    std::shared_ptr<TimerTarget> released;  // let go outside the lock
    std::lock_guard lock(mutex_);
    if (!target.armed_) return;
    released = std::move(target.slot_->second);
    deadlines_.erase(target.slot_);
    target.armed_ = false;
}

void TimerScheduler::fireDue() {
    std::vector<std::shared_ptr<TimerTarget>> due;
    {
        std::lock_guard lock(mutex_);
        const uint64_t now = manual_ ? manualNow() : steadyNanoseconds();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            auto first = deadlines_.begin();
            first->second->armed_ = false;
            due.push_back(std::move(first->second));
            deadlines_.erase(first);
        }
    }
    for (const auto& target : due) target->timerFired();
}

void TimerScheduler::threadMain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (deadlines_.empty()) {
            sleepingUntil_ = UINT64_MAX;
            changed_.wait(lock);
            sleepingUntil_ = 0;
            continue;
        }
        const uint64_t first = deadlines_.begin()->first;
        if (first > steadyNanoseconds()) {
            sleepingUntil_ = first;
            changed_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(first)));
            sleepingUntil_ = 0;
            continue;
        }
        lock.unlock();
        fireDue();
        lock.lock();
    }
}

bool waitUntil(const std::shared_ptr<Waitable>& waitable, std::unique_lock<std::mutex>& lock,
               const std::function<bool()>& ready, DispatchTime deadline) {
    if (ready()) return true;
    const auto clock = currentClock();
    if (DispatchTime::now(*clock) >= deadline) return false;
    BlockingRegion blocking;
    Clock::ObserverToken wakeOnAdvance;
    const bool manual = clock->isManual();
    if (manual && !deadline.isDistantFuture()) {
        wakeOnAdvance = clock->addAdvanceObserver([weak = std::weak_ptr<Waitable>(waitable)] {
            if (auto strong = weak.lock()) {
                std::lock_guard wake(strong->mutex);
                strong->condition.notify_all();
            }
        });
    }
    for (;;) {
        if (ready()) return true;
        const uint64_t now = clock->uptimeNanoseconds();
        if (now >= deadline.uptimeNanoseconds) return false;
        if (manual || deadline.isDistantFuture()) {
            waitable->condition.wait(lock);
        } else {
            // A deadline centuries away would overflow the steady clock's
            // arithmetic and turn the wait into a spin that starves the
            // signaller; wait in slices of at most kFarFuture instead.
            const uint64_t left = std::min(deadline.uptimeNanoseconds - now, kFarFuture);
            waitable->condition.wait_for(lock, std::chrono::nanoseconds(left));
        }
    }
}

}  // namespace qm::dispatch_detail
