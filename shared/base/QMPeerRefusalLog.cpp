#include "shared/base/QMPeerRefusalLog.h"

namespace qm {

namespace {

// The process's logger, with every line but debug's through one peer's share
// of ordinary lines.
class PeerLinesLogger final : public LoggerProtocol {
  public:
    PeerLinesLogger(std::shared_ptr<LoggerProtocol> logger, std::shared_ptr<BoundedPeerLog> bound, uid_t peer)
        : logger_(std::move(logger)), bound_(std::move(bound)), peer_(peer) {}

    using LoggerProtocol::debug;
    using LoggerProtocol::error;
    using LoggerProtocol::info;
    using LoggerProtocol::warning;
    // Debug lines are written nowhere.
    void debug(const std::string& message, bool writeToFile) override {
        logger_->debug(message, writeToFile);
    }
    void error(const std::string& message, bool writeToFile) override {
        bound_->log(peer_, PeerLogLimiter::Kind::line, [&] { logger_->error(message, writeToFile); });
    }
    void warning(const std::string& message, bool writeToFile) override {
        bound_->log(peer_, PeerLogLimiter::Kind::line, [&] { logger_->warning(message, writeToFile); });
    }
    void info(const std::string& message, bool writeToFile) override {
        bound_->log(peer_, PeerLogLimiter::Kind::line, [&] { logger_->info(message, writeToFile); });
    }

  private:
    const std::shared_ptr<LoggerProtocol> logger_;
    const std::shared_ptr<BoundedPeerLog> bound_;
    const uid_t peer_;
};

}  // namespace

std::shared_ptr<QMPeerRefusalLog> QMPeerRefusalLog::make(std::string summaryPrefix,
                                                         std::shared_ptr<Clock> clock,
                                                         PeerLogLimiter::Bounds bounds) {
    return std::shared_ptr<QMPeerRefusalLog>(
        new QMPeerRefusalLog(std::move(summaryPrefix), std::move(clock), bounds));
}

// The limiter's own lines (refusals, summaries) go to the process's logger
// itself: a thread serving a peer has his bound installed as its logger.
QMPeerRefusalLog::QMPeerRefusalLog(std::string summaryPrefix, std::shared_ptr<Clock> clock,
                                   PeerLogLimiter::Bounds bounds)
    : bounded_(BoundedPeerLog::make(
          std::move(summaryPrefix), [](const std::string& line) { Logger::processShared()->error(line); },
          std::move(clock), bounds)) {}

void QMPeerRefusalLog::error(uid_t peer, const std::string& message) {
    bounded_->log(peer, message);
}

void QMPeerRefusalLog::flushAll() {
    bounded_->flushAll();
}

QMPeerRefusalLog::ServingPeer::ServingPeer(const std::shared_ptr<QMPeerRefusalLog>& log, uid_t peer) {
    if (!log || peer == 0) return;
    // Over the process's logger, never a scope already open on the thread:
    // a nested scope's lines are its peer's alone, and never go through a
    // second bound (whose lock the outer scope's line may be holding).
    scope_.emplace(std::make_shared<PeerLinesLogger>(Logger::processShared(), log->bounded_, peer));
}

}  // namespace qm
