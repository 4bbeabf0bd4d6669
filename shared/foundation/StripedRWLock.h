#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "platform/root/BriefSpin.h"

namespace qm {

// A read-write lock for data read on many threads at once and written
// rarely, such as the event caches that answer every launch. A reader counts
// itself on one of several stripes, the one of its thread, so readers on
// different threads write different cache lines and do not slow one another
// down; a writer waits for every stripe to drain. Waiting writers come first:
// a reader that finds one steps back until it is done. Meets the standard
// shared-mutex requirements that std::shared_lock and std::unique_lock use.
// Not recursive: a thread holding the lock must not take it again.
//
// Both sides hold the lock for a few hundred nanoseconds at most (a lookup,
// an insert), which is far less than a sleep and a wake-up cost: a thread
// that has to wait spins a bounded while first, and only then sleeps. A
// sleeper says so in the writer's flag before it sleeps, and the other side
// wakes it only then: an unlock that nobody waits for makes no system call.
class StripedRWLock {
  public:
    StripedRWLock() = default;
    StripedRWLock(const StripedRWLock&) = delete;
    StripedRWLock& operator=(const StripedRWLock&) = delete;

    void lock_shared() noexcept {
        Stripe& stripe = stripes_[threadStripe()];
        for (;;) {
            // Counting oneself before looking for a writer, while the writer
            // announces itself before counting readers, means that one of the
            // two always sees the other (both sequentially consistent).
            stripe.readers.fetch_add(1);
            if (writing_.value.load() == 0) return;
            leave(stripe);
            awaitNoWriter();
        }
    }
    void unlock_shared() noexcept { leave(stripes_[threadStripe()]); }

    void lock() noexcept {
        // The flag is the writers' own lock too: one writer at a time raises
        // it, and the others wait for it to clear as readers do.
        for (int free = 0; !writing_.value.compare_exchange_strong(free, kWriter); free = 0) awaitNoWriter();
        bool slept = false;
        for (Stripe& stripe : stripes_) slept |= awaitDrained(stripe);
        // Readers that leave from now on need not look for a sleeping writer.
        if (slept) writing_.value.fetch_and(~kWriterAsleep);
    }
    void unlock() noexcept {
        if (writing_.value.exchange(0) & kWaitersAsleep) writing_.value.notify_all();
    }

  private:
    static constexpr std::size_t kStripes = 16;
    static constexpr std::size_t kCacheLine = 64;
    // About a microsecond of pauses: longer than either side holds the lock,
    // shorter than a sleep and a wake-up.
    static constexpr int kSpins = 64;

    // The writer's flag: a writer holds or is taking the lock, and who sleeps
    // until something changes.
    static constexpr int kWriter = 1;
    static constexpr int kWaitersAsleep = 2;  // readers or writers on the flag, until it is clear
    static constexpr int kWriterAsleep = 4;   // the writer on a stripe, until it drains

    struct alignas(kCacheLine) Stripe {
        std::atomic<int> readers{0};
    };
    // A word, not a bool: waiting on a word goes straight to the kernel.
    struct alignas(kCacheLine) Flag {
        std::atomic<int> value{0};
    };

    // The last reader out of a stripe wakes the writer that sleeps on it. The
    // writer marks itself before it looks at the stripe a last time, and the
    // reader counts itself out before it looks for the mark (both
    // sequentially consistent): either the reader sees the mark, or the
    // writer sees the stripe drained and does not sleep.
    void leave(Stripe& stripe) noexcept {
        if (stripe.readers.fetch_sub(1) == 1 && (writing_.value.load() & kWriterAsleep) != 0)
            stripe.readers.notify_all();
    }

    void awaitNoWriter() noexcept {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (writing_.value.load(std::memory_order_relaxed) == 0) return;
            cpuRelax();
        }
        // The mark goes into the very word slept on: an unlock that clears
        // the word before the sleep begins makes the sleep return at once.
        int seen = writing_.value.load();
        while (seen != 0) {
            if ((seen & kWaitersAsleep) == 0 &&
                !writing_.value.compare_exchange_weak(seen, seen | kWaitersAsleep))
                continue;
            writing_.value.wait(seen | kWaitersAsleep);
            seen = writing_.value.load();
        }
    }

    // Whether the writer had to sleep for the stripe.
    bool awaitDrained(Stripe& stripe) noexcept {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (stripe.readers.load() == 0) return false;
            cpuRelax();
        }
        writing_.value.fetch_or(kWriterAsleep);
        for (int readers = stripe.readers.load(); readers != 0; readers = stripe.readers.load())
            stripe.readers.wait(readers);
        return true;
    }

    // Threads take the stripes in turn as they first read, and keep theirs.
    static std::size_t threadStripe() noexcept {
        static std::atomic<std::size_t> nextThread{0};
        thread_local const std::size_t stripe = nextThread.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return stripe;
    }

    std::array<Stripe, kStripes> stripes_;
    Flag writing_;  // read by every reader: on a line of its own
};

}  // namespace qm
