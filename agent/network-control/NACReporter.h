#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/SessionStorage.h"
#include "agent/sync/CancellableTask.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/base/LogSink.h"
#include "shared/models/QMAuthorizationHosts.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMServerSettings.h"

namespace qm {

// Keeps the computer pre-authorized with the network access control
// authorization hosts the management server names for it: downloads the
// list, then every 55 seconds sends each host the opening word and answers
// its challenge. stop, restart and the timer belong on the main thread; the
// download and the passes run as tasks of their own.
class NACReporter : public std::enable_shared_from_this<NACReporter> {
  public:
    static constexpr double reportInterval = 55.0;
    static constexpr double reportTolerance = 5.0;
    static constexpr double retryDelay = 5.0;

    explicit NACReporter(std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>(),
                         std::shared_ptr<SessionStorage> session = SessionStorage::shared(),
                         std::shared_ptr<Clock> clock = currentClock(),
                         std::string openingWord = QMServerSettings::current()->authorizationHostWord,
                         LogSink log = systemLogSink());
    virtual ~NACReporter();
    NACReporter(const NACReporter&) = delete;
    NACReporter& operator=(const NACReporter&) = delete;

    // Cancels the download, a running pass and a pending retry, and
    // invalidates the timer.
    virtual void stop();
    // Starts downloading the host list and returns at once; success
    // schedules the report timer, failure a restart 5 seconds later.
    virtual void updateAuthorizationHosts();
    // Starts a pass unless one is running.
    void startPreAuthorization();
    void restart();
    void authorizationHostsTimerFired();

    bool isPreAuthorizationInProgress() const { return isPreAuthorizationInProgress_; }
    const std::optional<RunLoopTimer>& timer() const { return timer_; }

  private:
    void hostsDownloaded(std::vector<QMAuthorizationHosts> hosts);
    void preAuthorizeHosts(const std::vector<QMAuthorizationHosts>& hosts, const TaskContext& context);

    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    const std::shared_ptr<SessionStorage> session_;
    const std::shared_ptr<Clock> clock_;
    const std::string openingWord_;
    const LogSink log_;

    // Main thread only, like everything below but the flag.
    std::optional<RunLoopTimer> timer_;
    std::vector<QMAuthorizationHosts> authorizationHosts_;
    std::atomic<bool> isPreAuthorizationInProgress_ = false;
    std::unique_ptr<CancellableTask<void>> authRequestTask_;
    std::unique_ptr<CancellableTask<void>> preAuthTask_;
    // Moves on at every stop, so that a download answer or a retry that
    // falls due afterwards is dropped.
    std::uint64_t generation_ = 0;
};

}  // namespace qm
