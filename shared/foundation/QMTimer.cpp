/*
 * Runs a replaceable action from a timer on the main run loop. The scheduled callback holds the
 * shared FireAction, not the QMTimer, so setTimerFire also reaches a timer already running. start,
 * stop and the destructor invalidate the timer held in timer_, which leaves at most one pending.
 */
#include "shared/foundation/QMTimer.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/Clock.h"

namespace qm {

struct QMTimer::FireAction {
    std::mutex mutex;
    std::function<void()> closure = [] {};

    void fire() {
        std::function<void()> current;
        {
            // The closure is copied under the lock and called after its release, so an action may
            // call setTimerFire without deadlock.
            std::lock_guard lock(mutex);
            current = closure;
        }
        if (current) current();
    }
};

QMTimer::QMTimer(double interval, double tolerance, std::shared_ptr<Clock> clock)
    : interval_(interval),
      tolerance_(tolerance),
      clock_(std::move(clock)),
      timerFire_(std::make_shared<FireAction>()) {}

QMTimer::~QMTimer() {
    if (timer_) timer_->invalidate();
}

void QMTimer::setTimerFire(std::function<void()> closure) {
    std::lock_guard lock(timerFire_->mutex);
    timerFire_->closure = std::move(closure);
}

void QMTimer::start(double interval, double tolerance, bool repeats) {
    if (timer_) timer_->invalidate();
    const double chosenInterval = interval > 0 ? interval : interval_;
    RunLoopTimer timer(
        chosenInterval, repeats, [fire = timerFire_](const RunLoopTimer&) { fire->fire(); }, clock_);
    // Both copies refer to one timer, so the tolerance set next shows through timer_ too.
    timer_ = timer;
    timer.setTolerance(tolerance > 0 ? tolerance : tolerance_);
    timer.addToMainRunLoop();
}

void QMTimer::stop() {
    if (!isMainThread()) {
        std::fprintf(stderr, "QMTimer: stop must run on the main queue\n");
        std::abort();
    }
    if (timer_) timer_->invalidate();
    timer_.reset();
}

}  // namespace qm
