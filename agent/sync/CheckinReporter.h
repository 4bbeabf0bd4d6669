#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/SessionStorage.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/MaintenanceModeCollection.h"
#include "shared/models/QMCheckin.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

// What the check-in reporter's owner learns from the check-in answers. Each
// operation is called only when its part of an answer is new; the owner
// decides what a piece of configuration does.
class CheckinReporterDelegate {
  public:
    virtual ~CheckinReporterDelegate() = default;

    // Every answer, with an empty list when it names no server.
    virtual void updateApiServers(const std::vector<QMApiServer>& apiServers) = 0;
    virtual void updateProducts(const std::vector<std::string>& products) = 0;
    virtual void updateOptions(const std::vector<std::string>& options) = 0;
    // A collection of the owner's own: the reporter keeps a copy to compare with.
    virtual void updateMaintenanceModes(std::shared_ptr<MaintenanceModeCollection> collection) = 0;
    // Path to its exclusions in the answer's order; empty when they were withdrawn.
    virtual void updateExclusions(const std::map<std::string, std::vector<QMExclusion>>& exclusions) = 0;
    virtual void applicationPolicyVersionUpdated(int64_t version) = 0;
    // The initial check-in only, when the application policy version is unchanged.
    virtual void updateApplicationFilesAndVersions() = 0;
    virtual void storagePolicyVersionUpdated(int64_t version) = 0;
    virtual void networkPolicyVersionUpdated(int64_t version) = 0;
    // The initial check-in only, when the network policy version is unchanged.
    virtual void updateServiceTags() = 0;
    virtual void handleServiceActions(const std::vector<QMServiceAction>& actions) = 0;
    // Every handled answer, last.
    virtual void checkinReceived(const QMCheckin& response) = 0;
    // A periodic check-in request failed.
    virtual void checkinFailed() = 0;

    // The owner's services the reporter reaches directly: the baseline scan,
    // and the agent's stop (with the process's exit) that the server asks for.
    virtual void startBaselineScan() = 0;
    virtual void stopBaselineScan() = 0;
    virtual void stopAgent(bool exit) = 0;
};

// The agent's heartbeat towards the management server: on a repeating
// main-run-loop timer it checks in, and it hands the new parts of every
// answer to its owner in a fixed order. Made with std::make_shared: timers
// and queued blocks hold it weakly.
class CheckinReporter : public std::enable_shared_from_this<CheckinReporter> {
  public:
    static constexpr double kDefaultRefreshInterval = 30.0;
    static constexpr double kRapidCheckinInterval = 5.0;
    static constexpr int64_t kRapidCheckinTicks = 60;

    explicit CheckinReporter(std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>(),
                             std::shared_ptr<SessionStorage> session = SessionStorage::shared(),
                             std::shared_ptr<Clock> clock = currentClock(), LogSink log = systemLogSink());
    ~CheckinReporter();
    CheckinReporter(const CheckinReporter&) = delete;
    CheckinReporter& operator=(const CheckinReporter&) = delete;

    // The owner sets itself after making the reporter; calls are skipped
    // once it is gone.
    void setDelegate(std::weak_ptr<CheckinReporterDelegate> delegate);

    // Main queue only (a call elsewhere stops the process). Ends periodic
    // reporting, a rapid mode with it: answers still in flight are dropped.
    void stopCheckinTimer();
    // Any thread. Starts normal reporting at the interval of the cached answer.
    void restartCheckinTimer();
    // Any thread. Schedules the repeating timer of its kind; callers stop the
    // old one first.
    void scheduleCheckinTimer(bool isRapidCheckin, double interval);
    // Main queue: the owner's answer to the main application's request for
    // rapid check-ins, every 5 seconds until the 60th tick. They come on top
    // of the normal timer, which keeps its time; a request while a rapid mode
    // runs, or while periodic reporting does not, changes nothing.
    void startRapidCheckin();
    bool isRapidCheckinRunning() const;

    // One periodic check-in unless one is still running.
    void sendCheckin();
    // The first check-in of a run, on the calling thread: true when an answer
    // arrived and was handled.
    bool sendInitialCheckin();

    // The owner marks reporting started before the initial check-in.
    void setReportingStarted(bool started) { isReportingStarted_.store(started); }
    bool isReportingStarted() const { return isReportingStarted_.load(); }
    bool isCheckinInProgress() const { return isCheckinInProgress_.load(); }
    double currentRefreshInterval() const { return currentRefreshInterval_.wrappedValue(); }
    std::optional<QMCheckin> cachedCheckinResponse() const { return cachedCheckinResponse_.wrappedValue(); }
    const DispatchQueue& sendingSyncQueue() const { return sendingSyncQueue_; }

  private:
    void performCheckin();
    QMCheckin sendRequest();
    void handle(const QMCheckin& response, bool isInitialCheckin);
    // The interval of an answer, or none for one that is not positive; the error line is written
    // when such an interval is met, not at every answer that repeats it.
    std::optional<double> refreshIntervalOf(const QMCheckin& response);

    void updateRefreshInterval();
    void processMaintenanceModes(const QMCheckin& response);
    void processExclusions(const std::optional<std::vector<QMExclusion>>& exclusions);
    void processPolicyVersions(int64_t policyVersion, int64_t storagePolicyVersion, int64_t nacPolicyVersion,
                               bool isInitialCheckin);
    void processUploadBaseline(std::optional<bool> uploadBaseline);
    void processShouldRestart(bool shouldRestart);
    void processServiceActions(const std::optional<std::vector<QMServiceAction>>& actions);

    std::shared_ptr<CheckinReporterDelegate> delegate() const;
    void tick(bool isRapidCheckin);

    mutable std::mutex delegateMutex_;
    std::weak_ptr<CheckinReporterDelegate> delegate_;
    DispatchQueue sendingSyncQueue_{"com.quillmark.agent.reporter-queue"};
    int64_t rapidCheckinTickCount_ = 0;  // main thread only
    std::atomic<bool> isReportingStarted_{false};
    std::atomic<bool> isCheckinInProgress_{false};
    RWLockValue<double> currentRefreshInterval_{kDefaultRefreshInterval};
    // The interval of the last answer looked at; none before the first.
    static constexpr int64_t kNoIntervalSeen = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> lastIntervalSeen_{kNoIntervalSeen};
    mutable std::mutex timerMutex_;
    std::optional<RunLoopTimer> timer_;
    // Any user's application may ask for rapid check-ins: they get a timer of
    // their own, so that asking again and again never holds the normal one back.
    std::optional<RunLoopTimer> rapidTimer_;
    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    // Read by a timer restart on the main queue while answer handling
    // replaces it in a task: the lock hands out the old or the new answer whole.
    RWLockValue<std::optional<QMCheckin>> cachedCheckinResponse_;
    // A copy of the last collection handed over: the owner's instance is
    // pruned in place by the expiry check on another thread. Answer handling
    // alone touches it, one answer at a time.
    std::unique_ptr<MaintenanceModeCollection> cachedMaintenanceModeCollection_;
    const std::shared_ptr<SessionStorage> session_;
    const std::shared_ptr<Clock> clock_;
    LogSink log_;
};

}  // namespace qm
