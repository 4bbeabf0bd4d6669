#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace qm {

// A read-write lock for data read on many threads at once and written
// rarely, such as the event caches that answer every launch. A reader counts
// itself on one of several stripes, the one of its thread, so readers on
// different threads write different cache lines and do not slow one another
// down; a writer waits for every stripe to drain. Waiting writers come first:
// a reader that finds one steps back until it is done. Meets the standard
// shared-mutex requirements that std::shared_lock and std::unique_lock use.
// Not recursive: a thread holding the lock must not take it again.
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
            writing_.value.wait(1);
        }
    }
    void unlock_shared() noexcept { leave(stripes_[threadStripe()]); }

    void lock() {
        writer_.lock();
        writing_.value.store(1);
        for (Stripe& stripe : stripes_) {
            for (int readers = stripe.readers.load(); readers != 0; readers = stripe.readers.load())
                stripe.readers.wait(readers);
        }
    }
    void unlock() noexcept {
        writing_.value.store(0);
        writing_.value.notify_all();
        writer_.unlock();
    }

  private:
    static constexpr std::size_t kStripes = 16;
    static constexpr std::size_t kCacheLine = 64;

    struct alignas(kCacheLine) Stripe {
        std::atomic<int> readers{0};
    };
    // A word, not a bool: waiting on a word goes straight to the kernel, so
    // an unlock with nobody waiting only reads the waiters' count, where a
    // bool's notify writes a table every thread of the process shares.
    struct alignas(kCacheLine) Flag {
        std::atomic<int> value{0};
    };

    // The last reader out of a stripe wakes the writer waiting for it.
    void leave(Stripe& stripe) noexcept {
        if (stripe.readers.fetch_sub(1) == 1 && writing_.value.load() != 0) stripe.readers.notify_all();
    }
    // Threads take the stripes in turn as they first read, and keep theirs.
    static std::size_t threadStripe() noexcept {
        static std::atomic<std::size_t> nextThread{0};
        thread_local const std::size_t stripe = nextThread.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return stripe;
    }

    std::array<Stripe, kStripes> stripes_;
    Flag writing_;  // read by every reader: on a line of its own
    std::mutex writer_;
};

}  // namespace qm
