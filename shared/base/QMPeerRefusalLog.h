#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/PeerLogLimiter.h"

namespace qm {

// The refusals of peers (and their failed handshakes) as error lines of the
// process's logger, at a bounded rate per uid (PeerLogLimiter): a user who
// asks again and again fills neither root's log nor, through the agent's
// logger, the management server's error reports. A window that left lines out
// is summed up when it ends, by a timer of its own, so the count is written
// even when the peer stops asking.
class QMPeerRefusalLog : public std::enable_shared_from_this<QMPeerRefusalLog> {
  public:
    // `summaryPrefix` starts the summary line: the component's name and a colon.
    static std::shared_ptr<QMPeerRefusalLog> make(
        std::string summaryPrefix, std::shared_ptr<Clock> clock = currentClock(),
        PeerLogLimiter::Bounds bounds = PeerLogLimiter::kDefaultBounds);

    // Logs the message at error level unless the peer's window has no room.
    void error(uid_t peer, const std::string& message);
    // Sums up every window that left lines out, ended or not: the service is
    // stopping, and its count would be lost with it.
    void flushAll();

  private:
    QMPeerRefusalLog(std::string summaryPrefix, std::shared_ptr<Clock> clock, PeerLogLimiter::Bounds bounds);
    // Sets a timer for the next summary unless one is set.
    void scheduleSummary(std::chrono::nanoseconds due);

    std::shared_ptr<Clock> clock_;
    PeerLogLimiter limiter_;
    DispatchQueue queue_{"com.quillmark.peer-refusal-log"};
    std::atomic<bool> summaryScheduled_{false};
};

}  // namespace qm
