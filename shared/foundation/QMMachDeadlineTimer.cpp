/*
 * Wraps a dispatch timer and mirrors its suspensions in a count, which stop raises, start lowers
 * no further than zero, and the destructor unwinds.
 */
#include "shared/foundation/QMMachDeadlineTimer.h"

#include "platform/dispatch/Clock.h"

namespace qm {

QMMachDeadlineTimer::QMMachDeadlineTimer(DispatchTime machTimeDeadlineNanoseconds,
                                         std::function<void()> deadlineReachedHandler,
                                         std::shared_ptr<Clock> clock, DispatchQueue queue)
    : timer_(std::move(queue), std::move(clock)) {
    timer_.schedule(machTimeDeadlineNanoseconds);
    timer_.setEventHandler(std::move(deadlineReachedHandler));
}

QMMachDeadlineTimer::~QMMachDeadlineTimer() {
    // The handler is emptied and the timer cancelled before the resumes below, which could
    // otherwise let a deadline already past fire.
    timer_.setEventHandler([] {});
    timer_.cancel();
    // A suspended source may not be released; balance every suspension.
    for (; suspendCount_ > 0; --suspendCount_) timer_.resume();
}

void QMMachDeadlineTimer::start() {
    if (suspendCount_ == 0) return;
    timer_.resume();
    --suspendCount_;
}

void QMMachDeadlineTimer::stop() {
    timer_.suspend();
    ++suspendCount_;
}

}  // namespace qm
