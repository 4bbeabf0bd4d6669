#include "shared/base/QMPeerRefusalLog.h"

#include "platform/dispatch/DispatchTime.h"
#include "shared/base/Logger.h"

namespace qm {

std::shared_ptr<QMPeerRefusalLog> QMPeerRefusalLog::make(std::string summaryPrefix,
                                                         std::shared_ptr<Clock> clock,
                                                         PeerLogLimiter::Bounds bounds) {
    return std::shared_ptr<QMPeerRefusalLog>(
        new QMPeerRefusalLog(std::move(summaryPrefix), std::move(clock), bounds));
}

QMPeerRefusalLog::QMPeerRefusalLog(std::string summaryPrefix, std::shared_ptr<Clock> clock,
                                   PeerLogLimiter::Bounds bounds)
    : clock_(std::move(clock)),
      limiter_(
          std::move(summaryPrefix), [](const std::string& line) { Logger::shared()->error(line); },
          [clock = clock_] { return std::chrono::nanoseconds(clock->uptimeNanoseconds()); }, bounds) {}

void QMPeerRefusalLog::error(uid_t peer, const std::string& message) {
    limiter_.log(peer, message);
    if (summaryScheduled_.load()) return;
    if (const auto due = limiter_.flushEnded()) scheduleSummary(*due);
}

void QMPeerRefusalLog::flushAll() {
    limiter_.flushAll();
}

void QMPeerRefusalLog::scheduleSummary(std::chrono::nanoseconds due) {
    if (summaryScheduled_.exchange(true)) return;
    queue_.asyncAfter(DispatchTime{static_cast<uint64_t>(due.count())}, [weakSelf = weak_from_this()] {
        const auto self = weakSelf.lock();
        if (!self) return;
        self->summaryScheduled_ = false;
        if (const auto next = self->limiter_.flushEnded()) self->scheduleSummary(*next);
    });
}

}  // namespace qm
