#pragma once

#include <chrono>
#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTime.h"

namespace qm {

namespace dispatch_detail {
class TimerSourceCore;
}

// A timer that runs its event handler on a queue at a deadline of its clock,
// once or repeating. Like every dispatch source it starts suspended: nothing
// fires before the first resume. suspend and resume nest; a deadline passing
// while suspended fires at the resume, a deadline already past fires at once.
//
// After cancel returns no handler starts, and a handler still running on
// another thread has finished (cancel waits for it, so do not cancel while
// holding something the handler needs). Cancelling from inside the handler
// returns at once. An armed timer lives until it is cancelled or, when
// one-shot, has fired, even if every handle is gone. Copies share the timer.
class DispatchSourceTimer {
  public:
    explicit DispatchSourceTimer(DispatchQueue queue = DispatchQueue::global(),
                                 std::shared_ptr<Clock> clock = currentClock());

    void setEventHandler(DispatchBlock handler) const;
    // One-shot at the deadline; repeating every interval after it when the
    // interval is positive. Replaces any earlier schedule. The leeway is
    // accepted for the reader: timers here fire as close to the deadline as
    // the machine allows.
    void schedule(DispatchTime deadline,
                  std::chrono::nanoseconds repeating = std::chrono::nanoseconds::zero(),
                  std::chrono::nanoseconds leeway = std::chrono::nanoseconds::zero()) const;
    void resume() const;  // resuming more often than suspending aborts
    void suspend() const;
    void cancel() const;
    bool isCancelled() const;

  private:
    std::shared_ptr<dispatch_detail::TimerSourceCore> core_;
};

}  // namespace qm
