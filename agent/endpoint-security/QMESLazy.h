#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qm {

// A field read from the facility's message on first use and kept. Records and
// messages are read by several queues at once, so the first read runs exactly
// once. Assigning replaces the kept value (and the read never happens); it is
// meant for the owner that sets a field before handing the object on.
//
// Every message has a few dozen of these and most are read once, so the
// first read must stay in user space: the winner of one exchange reads, and a
// thread that finds the read under way marks the state as awaited and waits
// on it. The reader wakes waiters only when the state says there are any:
// waking an atomic this small goes through a table the whole process shares,
// which every first read would otherwise write. A read that throws leaves the
// field unread for the next caller.
template <class T>
class QMESLazy {
  public:
    template <class Read>
    const T& get(Read&& read) const {
        for (uint8_t seen = state_.load(std::memory_order_acquire);;) {
            if (seen == kReady) return value_;
            if (seen == kUnread) {
                if (state_.compare_exchange_weak(seen, kReading, std::memory_order_acquire,
                                                 std::memory_order_acquire))
                    break;
                continue;
            }
            // A read is under way: ask to be woken when it ends, then wait.
            if (seen == kReading &&
                !state_.compare_exchange_weak(seen, kReadingAwaited, std::memory_order_acquire,
                                              std::memory_order_acquire))
                continue;
            state_.wait(kReadingAwaited, std::memory_order_acquire);
            seen = state_.load(std::memory_order_acquire);
        }
        try {
            value_ = std::forward<Read>(read)();
        } catch (...) {
            endRead(kUnread);
            throw;
        }
        endRead(kReady);
        return value_;
    }

    // The value when it has been read or set; null otherwise (a read under
    // way included). Never reads.
    const T* ifReady() const { return state_.load(std::memory_order_acquire) == kReady ? &value_ : nullptr; }

    void set(T value) {
        value_ = std::move(value);
        state_.store(kReady, std::memory_order_release);
    }

  private:
    static constexpr uint8_t kUnread = 0;
    static constexpr uint8_t kReading = 1;
    static constexpr uint8_t kReadingAwaited = 2;  // reading, and somebody waits for it
    static constexpr uint8_t kReady = 3;

    // The waiter's mark and this end are both read-modify-writes of the one
    // state, so they fall in one order without a fence: either the mark came
    // first and this exchange sees it, or the mark's exchange fails and the
    // waiter sees the read ended.
    void endRead(uint8_t next) const {
        if (state_.exchange(next, std::memory_order_acq_rel) == kReadingAwaited) state_.notify_all();
    }

    mutable std::atomic<uint8_t> state_{kUnread};
    mutable T value_{};
};

}  // namespace qm
