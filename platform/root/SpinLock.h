#pragma once

#include <atomic>
#include <thread>

#include "platform/root/BriefSpin.h"

namespace qm {

// A lock for sections of a few dozen instructions taken for every message
// on a hot path (a heap step, a journal entry, a job put in a queue): taking
// and giving back a mutex costs some fifty instructions in its library
// calls, this one an exchange and a store. A thread that finds it taken
// looks again a while, then gives its processor away between looks, so a
// holder that was preempted gets to run. Usable with std::lock_guard and
// std::unique_lock (try_to_lock too).
//
// Ordering: a successful exchange acquires and the store that lets go
// releases, so everything written under the lock by one holder is seen by
// the next, as with a mutex.
class SpinLock {
  public:
    SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    bool try_lock() noexcept {
        // Looked at first without writing, so that a thread that fails does
        // not take the line from the holder.
        return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
    }

    void lock() noexcept {
        for (int look = 0; !try_lock(); ++look) {
            if (look < kLooksBeforeYielding)
                cpuRelax();
            else
                std::this_thread::yield();
        }
    }

    void unlock() noexcept { held_.store(false, std::memory_order_release); }

  private:
    static constexpr int kLooksBeforeYielding = 128;
    std::atomic<bool> held_{false};
};

}  // namespace qm
