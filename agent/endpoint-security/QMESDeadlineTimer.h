#pragma once

// One-shot deadline timer of the authorization guard: fires once at an
// absolute monotonic deadline (mach time, nanoseconds) on a global queue.
// Created suspended; start() resumes it, stop() suspends it again, and once
// destruction has begun the handler never starts.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/QMClock.h"
#include "platform/dispatch/QMDispatchSourceTimer.h"

namespace qm {

class QMESDeadlineTimer {
  public:
    QMESDeadlineTimer(uint64_t machTimeDeadlineNanoseconds, std::function<void()> deadlineReachedHandler,
                      std::shared_ptr<Clock> clock = currentClock());
    ~QMESDeadlineTimer();
    QMESDeadlineTimer(const QMESDeadlineTimer&) = delete;
    QMESDeadlineTimer& operator=(const QMESDeadlineTimer&) = delete;

    void start();
    void stop();

  private:
    DispatchSourceTimer timer_;
    int64_t suspendCount_ = 1;
};

}  // namespace qm
