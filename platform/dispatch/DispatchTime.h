#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>

namespace qm {

class Clock;

// A point on the monotonic clock (Clock::uptimeNanoseconds), the time base of
// every deadline in the dispatch layer. Deadlines are compared with the clock
// in force when they are waited for, so tests move them with a ManualClock.
struct DispatchTime {
    uint64_t uptimeNanoseconds = 0;

    // The current uptime of currentClock(), or of the given clock.
    static DispatchTime now();
    static DispatchTime now(const Clock& clock);
    // A deadline that never passes.
    static constexpr DispatchTime distantFuture() { return {UINT64_MAX}; }

    bool isDistantFuture() const { return uptimeNanoseconds == UINT64_MAX; }
    auto operator<=>(const DispatchTime&) const = default;

    // Saturating: never wraps past distantFuture nor below zero.
    friend DispatchTime operator+(DispatchTime time, std::chrono::nanoseconds offset) {
        if (time.isDistantFuture()) return time;
        const int64_t by = offset.count();
        if (by >= 0) {
            const uint64_t room = UINT64_MAX - 1 - time.uptimeNanoseconds;
            time.uptimeNanoseconds += static_cast<uint64_t>(by) > room ? room : static_cast<uint64_t>(by);
        } else {
            const uint64_t back = static_cast<uint64_t>(-(by + 1)) + 1;
            time.uptimeNanoseconds = back > time.uptimeNanoseconds ? 0 : time.uptimeNanoseconds - back;
        }
        return time;
    }
    friend DispatchTime operator-(DispatchTime time, std::chrono::nanoseconds offset) {
        return time + (-offset);
    }
};

// Seconds as a dispatch offset; not-a-number and negative values give zero,
// values too large to represent give the largest offset.
std::chrono::nanoseconds dispatchSeconds(double seconds);

enum class DispatchTimeoutResult { success, timedOut };

}  // namespace qm
