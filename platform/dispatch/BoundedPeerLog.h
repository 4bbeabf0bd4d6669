#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/PeerLogLimiter.h"

namespace qm {

// The lines peers make a root service write, at a bounded rate per uid
// (PeerLogLimiter), with every count written on time: a window that left
// lines out is summed up when it ends, by a timer of its own, whether or not
// the peer asks again; the service sums up whatever is still open when it
// stops (flushAll).
class BoundedPeerLog : public std::enable_shared_from_this<BoundedPeerLog> {
  public:
    // `summaryPrefix` starts the summary lines; `write` writes every line
    // the limiter writes itself (the lines given as text and the summaries).
    static std::shared_ptr<BoundedPeerLog> make(
        std::string summaryPrefix, PeerLogLimiter::Write write, std::shared_ptr<Clock> clock = currentClock(),
        PeerLogLimiter::Bounds bounds = PeerLogLimiter::kDefaultBounds);
    BoundedPeerLog(const BoundedPeerLog&) = delete;
    BoundedPeerLog& operator=(const BoundedPeerLog&) = delete;

    void log(uid_t peer, const std::string& line, PeerLogLimiter::Kind kind = PeerLogLimiter::Kind::refusal);
    // `write` writes the line, under the limiter's lock, when the peer's
    // window has room for it (PeerLogLimiter::log).
    void log(uid_t peer, PeerLogLimiter::Kind kind, const std::function<void()>& write);
    // Sums up every window that left lines out, ended or not.
    void flushAll();

  private:
    BoundedPeerLog(std::string summaryPrefix, PeerLogLimiter::Write write, std::shared_ptr<Clock> clock,
                   PeerLogLimiter::Bounds bounds);
    void afterLine();
    // Sets a timer for the next summary unless one is set.
    void scheduleSummary(std::chrono::nanoseconds due);

    const std::shared_ptr<Clock> clock_;
    PeerLogLimiter limiter_;
    DispatchQueue queue_{"com.quillmark.peer-log-summaries"};
    std::atomic<bool> summaryScheduled_{false};
};

}  // namespace qm
