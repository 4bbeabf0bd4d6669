#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/root/ProcessWide.h"

namespace qm {

// The time source that every time-based platform call reads. Programs use the
// real clock; tests install a ManualClock and advance it, so that behaviours
// measured in minutes or days are tested in microseconds.
class Clock {
  public:
    virtual ~Clock() = default;

    // Monotonic time since an arbitrary origin, in nanoseconds. This is the
    // platform's mach time: the timebase here is 1/1.
    virtual uint64_t uptimeNanoseconds() const = 0;

    // Wall-clock time.
    virtual std::chrono::system_clock::time_point now() const = 0;

    // Observers learn that time has jumped forward (only a manual clock ever
    // calls them); timer threads use this to re-examine their deadlines. The
    // token removes the observer when destroyed.
    using AdvanceObserver = std::function<void()>;
    class ObserverToken {
      public:
        ObserverToken() = default;
        explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
        ObserverToken(ObserverToken&&) noexcept = default;
        ObserverToken& operator=(ObserverToken&& other) noexcept {
            reset();
            remove_ = std::move(other.remove_);
            return *this;
        }
        ~ObserverToken() { reset(); }
        void reset() {
            if (remove_) std::exchange(remove_, nullptr)();
        }

      private:
        std::function<void()> remove_;
    };
    virtual ObserverToken addAdvanceObserver(AdvanceObserver) { return {}; }

    // True for a clock whose time moves only when told (a test's manual clock).
    virtual bool isManual() const { return false; }
};

// The real clocks of the machine (CLOCK_MONOTONIC, system_clock).
class SystemClock final : public Clock {
  public:
    uint64_t uptimeNanoseconds() const override;
    std::chrono::system_clock::time_point now() const override;
};

// A clock that moves only when a test advances it. Advancing calls the
// observers (outside the clock's own lock) so waiting timers fire.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(uint64_t uptimeNanoseconds = 1'000'000'000,
                         std::chrono::system_clock::time_point wallTime =
                             std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)));

    uint64_t uptimeNanoseconds() const override;
    std::chrono::system_clock::time_point now() const override;
    ObserverToken addAdvanceObserver(AdvanceObserver observer) override;
    bool isManual() const override { return true; }

    // Moves both the monotonic and the wall time forward.
    void advance(std::chrono::nanoseconds by);
    // Sets the wall time alone (the monotonic time never goes back).
    void setNow(std::chrono::system_clock::time_point wallTime);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide clock: the system clock unless a test installed another.
std::shared_ptr<Clock> currentClock();

// Test seam: installs a clock for the lifetime of the object, then restores
// the previous one.
class ScopedClock : public ProcessWide<Clock>::Scoped {
  public:
    explicit ScopedClock(std::shared_ptr<Clock> clock);
};

}  // namespace qm
