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
// thread that finds the read under way waits on the state, which costs a wake
// only when somebody waits. A read that throws leaves the field unread for
// the next caller.
template <class T>
class QMESLazy {
  public:
    template <class Read>
    const T& get(Read&& read) const {
        if (state_.load(std::memory_order_acquire) == kReady) return value_;
        uint8_t expected = kUnread;
        while (!state_.compare_exchange_weak(expected, kReading, std::memory_order_acquire,
                                             std::memory_order_acquire)) {
            if (expected == kReady) return value_;
            if (expected == kReading) state_.wait(kReading, std::memory_order_acquire);
            expected = kUnread;
        }
        try {
            value_ = std::forward<Read>(read)();
        } catch (...) {
            state_.store(kUnread, std::memory_order_release);
            state_.notify_all();
            throw;
        }
        state_.store(kReady, std::memory_order_release);
        state_.notify_all();
        return value_;
    }

    void set(T value) {
        value_ = std::move(value);
        state_.store(kReady, std::memory_order_release);
    }

  private:
    static constexpr uint8_t kUnread = 0;
    static constexpr uint8_t kReading = 1;
    static constexpr uint8_t kReady = 2;

    mutable std::atomic<uint8_t> state_{kUnread};
    mutable T value_{};
};

}  // namespace qm
