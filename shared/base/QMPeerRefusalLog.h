#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/BoundedPeerLog.h"
#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"

namespace qm {

// What peers make the process log, at a bounded rate per uid
// (PeerLogLimiter): their refusals (and failed handshakes) as error lines, and
// every line the process writes while it serves one of their requests
// (ServingPeer), each kind with a share of its own. A user who asks again and
// again fills neither root's log nor, through the agent's logger, the
// management server's error reports. A window that left lines out is summed
// up when it ends, by a timer of its own, so the count is written even when
// the peer stops asking.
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

    // While alive, whatever the calling thread logs through the process's
    // logger (Logger::shared()) is the peer's and goes through his share of
    // ordinary lines, at its own level. Root's requests are not held back.
    // Made and ended on one thread, around the synchronous handling of one
    // request; work it hands to another queue opens one of its own there.
    class ServingPeer {
      public:
        ServingPeer(const std::shared_ptr<QMPeerRefusalLog>& log, uid_t peer);

      private:
        std::optional<Logger::ThreadScoped> scope_;
    };

  private:
    QMPeerRefusalLog(std::string summaryPrefix, std::shared_ptr<Clock> clock, PeerLogLimiter::Bounds bounds);

    const std::shared_ptr<BoundedPeerLog> bounded_;
};

}  // namespace qm
