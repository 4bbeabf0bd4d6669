#include "shared/foundation/QMBackgroundTimer.h"

namespace qm {

QMBackgroundTimer::QMBackgroundTimer(std::shared_ptr<Clock> clock, DispatchQueue queue)
    : backgroundScheduler_(identifier, std::move(clock), std::move(queue)) {}

QMBackgroundTimer::~QMBackgroundTimer() {
    backgroundScheduler_.invalidate();
}

std::shared_ptr<QMBackgroundTimerDelegate> QMBackgroundTimer::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QMBackgroundTimer::setDelegate(std::weak_ptr<QMBackgroundTimerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void QMBackgroundTimer::start(double interval, double tolerance, bool repeats) {
    backgroundScheduler_.setRepeats(repeats);
    backgroundScheduler_.setInterval(interval);
    backgroundScheduler_.setTolerance(tolerance);
    backgroundScheduler_.setQualityOfService(-1);
    // The activity keeps this timer alive while it is scheduled.
    backgroundScheduler_.schedule(
        [self = shared_from_this()](const BackgroundActivityScheduler::CompletionHandler& completion) {
            if (const auto delegate = self->delegate()) delegate->backgroundTimerFired();
            completion(BackgroundActivityScheduler::Result::finished);
        });
}

void QMBackgroundTimer::stop() {
    backgroundScheduler_.invalidate();
}

}  // namespace qm
