/*
 * Passes each line to the limiter and keeps at most one timer waiting for the next summary. After
 * a line, the limiter sums up the windows that have ended and may return a due time, which sets
 * the timer; the timer does the same and sets itself again until no due time comes back.
 */
#include "platform/dispatch/BoundedPeerLog.h"

#include "platform/dispatch/DispatchTime.h"

namespace qm {

std::shared_ptr<BoundedPeerLog> BoundedPeerLog::make(std::string summaryPrefix, PeerLogLimiter::Write write,
                                                     std::shared_ptr<Clock> clock,
                                                     PeerLogLimiter::Bounds bounds) {
    return std::shared_ptr<BoundedPeerLog>(
        new BoundedPeerLog(std::move(summaryPrefix), std::move(write), std::move(clock), bounds));
}

// clock_ is declared before limiter_ and so is set first, which the limiter's time function relies
// on when it copies it.
BoundedPeerLog::BoundedPeerLog(std::string summaryPrefix, PeerLogLimiter::Write write,
                               std::shared_ptr<Clock> clock, PeerLogLimiter::Bounds bounds)
    : clock_(std::move(clock)),
      limiter_(
          std::move(summaryPrefix), std::move(write),
          [clock = clock_] { return std::chrono::nanoseconds(clock->uptimeNanoseconds()); }, bounds) {}

void BoundedPeerLog::log(uid_t peer, const std::string& line, PeerLogLimiter::Kind kind) {
    limiter_.log(peer, line, kind);
    afterLine();
}

void BoundedPeerLog::log(uid_t peer, PeerLogLimiter::Kind kind, const std::function<void()>& write) {
    limiter_.log(peer, kind, write);
    afterLine();
}

void BoundedPeerLog::flushAll() {
    limiter_.flushAll();
}

void BoundedPeerLog::afterLine() {
    if (summaryScheduled_.load()) return;
    if (const auto due = limiter_.flushEnded()) scheduleSummary(*due);
}

void BoundedPeerLog::scheduleSummary(std::chrono::nanoseconds due) {
    // Lines may be logged on several threads at once; the exchange lets just one of them set the
    // timer.
    if (summaryScheduled_.exchange(true)) return;
    queue_.asyncAfter(DispatchTime{static_cast<uint64_t>(due.count())}, [weakSelf = weak_from_this()] {
        const auto self = weakSelf.lock();
        if (!self) return;
        // Cleared before the flush, or scheduleSummary would return early and the next summary
        // would have no timer.
        self->summaryScheduled_ = false;
        if (const auto next = self->limiter_.flushEnded()) self->scheduleSummary(*next);
    });
}

}  // namespace qm
