/*
 * Runs a delegate callback on a schedule by handing a closure to a BackgroundActivityScheduler,
 * which the timer owns until it is stopped or restarted. The closure owns the timer in turn, so
 * this cycle has to be cut by stop() before the destructor can run. The mutex guards the delegate
 * and the scheduler pointer only, and is released before either is called.
 */
#include "shared/foundation/QMBackgroundTimer.h"

#include <utility>

namespace qm {

QMBackgroundTimer::QMBackgroundTimer(std::shared_ptr<Clock> clock, DispatchQueue queue)
    : clock_(std::move(clock)), queue_(std::move(queue)) {}

QMBackgroundTimer::~QMBackgroundTimer() {
    stop();
}

std::shared_ptr<QMBackgroundTimerDelegate> QMBackgroundTimer::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QMBackgroundTimer::setDelegate(std::weak_ptr<QMBackgroundTimerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Scheduling comes before the swap, so if shared_from_this() throws because no shared_ptr owns the
// timer, the earlier schedule stays in force.
void QMBackgroundTimer::start(double interval, double tolerance, bool repeats) {
    auto scheduler = std::make_unique<BackgroundActivityScheduler>(identifier, clock_, queue_);
    scheduler->setRepeats(repeats);
    scheduler->setInterval(interval);
    scheduler->setTolerance(tolerance);
    scheduler->setQualityOfService(-1);
    // The activity keeps this timer alive while it is scheduled.
    scheduler->schedule(
        [self = shared_from_this()](const BackgroundActivityScheduler::CompletionHandler& completion) {
            if (const auto delegate = self->delegate()) delegate->backgroundTimerFired();
            completion(BackgroundActivityScheduler::Result::finished);
        });
    std::unique_ptr<BackgroundActivityScheduler> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(backgroundScheduler_, std::move(scheduler));
    }
    // Done after unlocking, because a run in progress may need the same mutex in delegate().
    if (replaced) replaced->invalidate();
}

void QMBackgroundTimer::stop() {
    std::unique_ptr<BackgroundActivityScheduler> stopped;
    {
        std::lock_guard lock(mutex_);
        stopped = std::move(backgroundScheduler_);
    }
    if (stopped) stopped->invalidate();
}

}  // namespace qm
