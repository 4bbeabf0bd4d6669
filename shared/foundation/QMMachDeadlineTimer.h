#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/dispatch/DispatchTime.h"

namespace qm {

// A one-shot timer at an absolute deadline of the monotonic clock, run on a
// platform queue. It is created suspended; start resumes it once however
// often it is called, stop suspends it once more on every call, and only as
// many starts as stops plus one let it fire. A deadline already past fires
// at start. The handler never runs once destruction has begun. Each timer is
// driven from one queue: start and stop take no lock.
class QMMachDeadlineTimer {
  public:
    QMMachDeadlineTimer(DispatchTime machTimeDeadlineNanoseconds,
                        std::function<void()> deadlineReachedHandler,
                        std::shared_ptr<Clock> clock = currentClock(),
                        DispatchQueue queue = DispatchQueue::global());
    virtual ~QMMachDeadlineTimer();
    QMMachDeadlineTimer(const QMMachDeadlineTimer&) = delete;
    QMMachDeadlineTimer& operator=(const QMMachDeadlineTimer&) = delete;

    virtual void start();
    virtual void stop();

    int64_t suspendCount() const { return suspendCount_; }

  private:
    DispatchSourceTimer timer_;
    int64_t suspendCount_ = 1;
};

}  // namespace qm
