/*
 * In-memory delegates for tests of the agent's message handling: calls become lines of text in a
 * log, and calls that need an answer return the current value of a public field. A test sets the
 * fields, lets the agent call the delegate, then waits with waitFor and compares the texts from
 * events. Each delegate is itself an EventLog, so the two keep separate logs and no order between
 * them is recorded, unless one observer is set on both. A log's mutex guards its events and its
 * observer, not the answer fields.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/AgentConnectionDelegate.h"

namespace qm::test {

// An event log that tests wait on with a generous bound.
class EventLog {
  public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        // The observer runs before the event is stored, so a thread in waitFor or events can't see
        // an event the observer has not yet finished with. The mutex is not recursive: an observer
        // that calls add, events or waitFor on the same log would deadlock.
        if (observer_) observer_(event);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Called with each event as it is added, in order, under the log's lock.
    void setObserver(std::function<void(const std::string&)> observer) {
        // Events already in the log are not replayed to a new observer. An empty function switches
        // observing off.
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    // Returns a copy taken under the lock, so the caller can go through it while other threads
    // keep adding.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The count is the total since the log was made, not the number of new events, because nothing
    // is removed. With two events stored, waitFor(3) waits for one more and waitFor(2) returns at
    // once. False means the bound passed with too few events.
    bool waitFor(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        // The predicate is checked before the first wait as well as after each wake, so an event
        // added before the call is not missed and a spurious wake does not end the wait early.
        return changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    // Mutable, like the mutex, so that the const readers can lock and wait.
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::function<void(const std::string&)> observer_;
};

// Stands in for the Application behind the agent's message objects: records
// each call with its arguments and answers with the values a test set.
class RecordingCommunicationDelegate : public AgentCommunicationDelegate, public EventLog {
  public:
    // The answers below are read afresh on each call, so a changed value counts from the next call
    // on. This one starts as the two bytes of an empty JSON object; nullopt answers that there are
    // no settings.
    std::optional<XPCData> applicationSettings = XPCData{'{', '}'};
    bool installed = true;
    bool logsStarted = true;
    // Whether a device-wide change may be carried out for the peer.
    bool enforcementMayStop = true;
    bool rootOrAdministrator = true;
    bool silentUninstallAllowed = true;
    // Two entries of one byte each, which is enough to check both the number of items and their
    // order.
    std::vector<XPCData> blockedFiles{{'a'}, {'b'}};
    bool stoppedForUpdate = true;
    ApplicationUpdateOutcome updated = ApplicationUpdateOutcome::installed;
    double refreshInterval = 12.5;
    AuthorizationStatus pluginStatus = AuthorizationStatus::allowed;
    // Differs from pluginStatus by default, so a test can tell from the answer which of the two
    // checks was made.
    AuthorizationStatus moduleStatus = AuthorizationStatus::denied;
    std::optional<std::string> password = "secret";

    void stopBaselineScan() override { add("stopBaselineScan"); }
    void saveApplicationSettings(const XPCData& settings, const XPCPeerCredentials&) override {
        // The bytes are put into the event unchanged, so settings holding {} are logged as
        // "saveApplicationSettings {}".
        add("saveApplicationSettings " + std::string(settings.begin(), settings.end()));
    }
    std::optional<XPCData> loadApplicationSettings(const XPCPeerCredentials&) override {
        return applicationSettings;
    }
    // Answers without logging, as do the other plain getters here. A test must not count such
    // calls in waitFor, or it will wait until the bound passes.
    bool installComponents() override { return installed; }
    bool saveSystemLogs() override { return logsStarted; }
    void setComputerRegisterInfo(const std::string& computerId, const std::string& authKey) override {
        add("setComputerRegisterInfo " + computerId + " " + authKey);
    }
    void startMonitoring() override { add("startMonitoring"); }
    bool isSilentUninstallAllowed() override { return silentUninstallAllowed; }
    void prepareUninstallProcess(bool enable) override {
        add(std::string("prepareUninstallProcess ") + (enable ? "true" : "false"));
    }
    void stopAgent(bool exit) override { add(std::string("stopAgent ") + (exit ? "true" : "false")); }
    // The stop an uninstall asks for, recorded as the stop it is.
    void stopForUninstall(const XPCPeerCredentials&) override { add("stopAgent false"); }
    void cleanUpForUninstall() override { add("cleanUpForUninstall"); }
    void uninstallFailed(const XPCPeerCredentials& asker) override {
        add("uninstallFailed " + std::to_string(asker.pid));
    }
    void resetBlockedItemsHistory(const XPCPeerCredentials&) override { add("resetBlockedItemsHistory"); }
    void rapidCheckin() override { add("rapidCheckin"); }
    std::vector<XPCData> blockedFilesList(const XPCPeerCredentials&) override { return blockedFiles; }
    // The request is logged before the answer is given, so a stop answered with false leaves an
    // event too. The pid shows which peer asked.
    bool stopForUpdate(const XPCPeerCredentials& asker) override {
        add("stopForUpdate " + std::to_string(asker.pid));
        return stoppedForUpdate;
    }
    void startRealtimeUnifiedAudit() override { add("startRealtimeUnifiedAudit"); }
    void stopRealtimeUnifiedAudit() override { add("stopRealtimeUnifiedAudit"); }
    void saveUIAgentSettings(const XPCData& settings, const XPCPeerCredentials&) override {
        add("saveUIAgentSettings " + std::string(settings.begin(), settings.end()));
    }
    // Only the path is logged; the outcome goes back to the caller and has to be checked there.
    ApplicationUpdateOutcome updateApplication(const std::string& path, const XPCPeerCredentials&) override {
        add("updateApplication " + path);
        return updated;
    }
    double currentRefreshInterval() override { return refreshInterval; }
    // The user as the peer's user id.
    void addDoNotShow(const std::string& path, const XPCPeerCredentials& peer, QMPolicyActionId actionId,
                      QMEventActionType actionType, const std::string& processPath) override {
        // Fields are joined by single spaces with no quoting, and the enums appear as their
        // numbers. Path /a, uid 501, action id 2, action type 1 and process /b give "addDoNotShow
        // /a 501 2 1 /b". Compare whole lines, since a path with a space can't be split out again.
        add("addDoNotShow " + path + " " + std::to_string(peer.uid) + " " +
            std::to_string(static_cast<int>(actionId)) + " " + std::to_string(static_cast<int>(actionType)) +
            " " + processPath);
    }
    void removeDoNotShow(const std::string& filePath, const XPCPeerCredentials& peer) override {
        add("removeDoNotShow " + filePath + " " + std::to_string(peer.uid));
    }
    AuthorizationStatus checkPluginPolicy(const std::string& username, const std::string& processPath,
                                          pid_t pid) override {
        add("checkPluginPolicy " + username + " " + processPath + " " + std::to_string(pid));
        return pluginStatus;
    }
    std::optional<std::string> qmAdminPassword() override { return password; }
    // Logged, unlike qmAdminPassword, though both answer from the same password field; nullopt
    // there gives a name without a password.
    std::pair<std::string, std::optional<std::string>> getAdminCredentials() override {
        add("getAdminCredentials");
        return {"Quillmark", password};
    }
    AuthorizationStatus checkModulePolicy(const std::string& username, bool isSudo) override {
        add("checkModulePolicy " + username + (isSudo ? " true" : " false"));
        return moduleStatus;
    }
    void scanCompleted() override { add("scanCompleted"); }
    // As the agent judges: the agent's own verification admits an update,
    // a share of one's own admits a read.
    std::optional<std::string> refusalOf(const PeerRequestRule& rule, const XPCPeerCredentials&) override {
        // Each half needs its own flag to be false. With rootOrAdministrator false, a deviceRead
        // is refused unless its allowance is ownShare; with enforcementMayStop false, a
        // deviceChange is refused unless its allowance is verifiedUpdate. Requests of another
        // class are admitted whatever the flags say.
        const bool refused = (rule.requestClass == PeerRequestClass::deviceRead &&
                              rule.allowance != PeerRequestAllowance::ownShare && !rootOrAdministrator) ||
                             (rule.requestClass == PeerRequestClass::deviceChange &&
                              rule.allowance != PeerRequestAllowance::verifiedUpdate && !enforcementMayStop);
        // The text is the reason for the refusal and nullopt means admitted, so a caller must test
        // for a value and not for success.
        return refused ? std::optional<std::string>("not allowed") : std::nullopt;
    }
    bool isRootOrAdministrator(const XPCPeerCredentials&) override { return rootOrAdministrator; }
};

// Records the events of the agent's links back by name.
class RecordingConnectionDelegate : public AgentConnectionDelegate, public EventLog {
  public:
    // The event text is the method's own name with no arguments, so tests that compare texts
    // depend on these spellings.
    void appConnectionEstablished() override { add("appConnectionEstablished"); }
    void appConnectionLost() override { add("appConnectionLost"); }
    void appConnectionInterrupted() override { add("appConnectionInterrupted"); }
    void uiAgentConnectionEstablished() override { add("uiAgentConnectionEstablished"); }
    void uiAgentConnectionLost() override { add("uiAgentConnectionLost"); }
    void uiAgentConnectionInterrupted() override { add("uiAgentConnectionInterrupted"); }
    void baselineScannerConnectionEstablished() override { add("baselineScannerConnectionEstablished"); }
    void baselineScannerConnectionLost() override { add("baselineScannerConnectionLost"); }
    void baselineScannerConnectionInterrupted() override { add("baselineScannerConnectionInterrupted"); }
    void healthServiceConnectionEstablished() override { add("healthServiceConnectionEstablished"); }
    void healthServiceConnectionLost() override { add("healthServiceConnectionLost"); }
    void healthServiceConnectionInterrupted() override { add("healthServiceConnectionInterrupted"); }
};

}  // namespace qm::test
