#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"

namespace qm {

// A timer on the main run loop whose fire action can be replaced at any
// time: a running timer calls the action that is current when it fires.
// start and stop belong on the main queue; stop aborts elsewhere.
class QMTimer {
  public:
    QMTimer(double interval, double tolerance, std::shared_ptr<Clock> clock = currentClock());
    virtual ~QMTimer();  // invalidates a timer still scheduled
    QMTimer(const QMTimer&) = delete;
    QMTimer& operator=(const QMTimer&) = delete;

    // Fires one interval later, once or, with repeats, every interval. An
    // interval or tolerance that is not above zero (NaN included) selects the
    // default given at creation; the defaults never change. A timer still
    // pending from an earlier start is invalidated first: a chain that starts
    // its timer again from the fire action, and is started again from
    // outside meanwhile, stays one chain.
    virtual void start(double interval, double tolerance, bool repeats);
    virtual void stop();
    virtual void setTimerFire(std::function<void()> closure);

    double interval() const { return interval_; }
    double tolerance() const { return tolerance_; }
    // The current run-loop timer, if any.
    const std::optional<RunLoopTimer>& timer() const { return timer_; }

  private:
    struct FireAction;

    const double interval_;
    const double tolerance_;
    const std::shared_ptr<Clock> clock_;
    // Shared with the scheduled timers, which call whatever it holds.
    const std::shared_ptr<FireAction> timerFire_;
    std::optional<RunLoopTimer> timer_;
};

}  // namespace qm
