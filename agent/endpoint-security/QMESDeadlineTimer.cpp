/*
 * Wraps a dispatch timer and counts its suspensions, so that resumes stay balanced from
 * construction to destruction.
 */
#include "agent/endpoint-security/QMESDeadlineTimer.h"

#include <utility>

namespace qm {

QMESDeadlineTimer::QMESDeadlineTimer(uint64_t machTimeDeadlineNanoseconds,
                                     std::function<void()> deadlineReachedHandler,
                                     std::shared_ptr<Clock> clock)
    : timer_(DispatchQueue::global(), std::move(clock)) {
    timer_.schedule(DispatchTime{machTimeDeadlineNanoseconds});
    timer_.setEventHandler(std::move(deadlineReachedHandler));
}

QMESDeadlineTimer::~QMESDeadlineTimer() {
    // Swapped out first, because the resumes below could otherwise let a due timer run the
    // caller's handler.
    timer_.setEventHandler([] {});
    timer_.cancel();
    // A suspended source may not be let go of.
    for (; suspendCount_ > 0; --suspendCount_) timer_.resume();
}

void QMESDeadlineTimer::start() {
    // Stops nest: after one stop() on a new timer the count is 2, and it takes two starts to run.
    if (suspendCount_ == 0) return;
    timer_.resume();
    --suspendCount_;
}

void QMESDeadlineTimer::stop() {
    timer_.suspend();
    ++suspendCount_;
}

}  // namespace qm
