#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/AgentConnectionDelegate.h"
#include "agent/elevation/AdminGroupListener.h"
#include "agent/elevation/ElevationControlManagerDelegate.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/maintenance/MaintenanceModesDateCheckHandler.h"
#include "agent/network-control/NetworkControlManagerDelegate.h"
#include "agent/sync/CheckinReporter.h"
#include "agent/sync/PolicyAndSettingsTimers.h"
#include "agent/wiring/ApplicationStatus.h"
#include "platform/dispatch/Clock.h"
#include "platform/proc/ProcessIdentity.h"
#include "shared/base/LogSink.h"
#include "shared/base/UnfinishedStopBound.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

class AgentCommunication;
class AgentGlobalSettings;
class ApplicationControlEventMonitor;
class BaselineScan;
class CertificateAndHashCache;
class CheckinReporter;
class ElevationConfigurationManager;
struct ElevationConfiguration;
class ElevationControlManager;
class EventsReporter;
class HealthServiceHelper;
class KeychainManager;
class MaintenanceModesDateCheckHandler;
class NACReporter;
class NetworkPinfoldingDecider;
class PolicyAndSettingsTimers;
class PolicyDatabase;
class PolicyManager;
class RealtimeUnifiedAuditLink;
struct RealtimeAuditAudience;
class RealtimeUnifiedAuditReporter;
class RunningProcessesKiller;
class SessionStorage;
class UserConfigurationManager;

// The agent's central object: it makes and owns every long-lived service,
// is the delegate of most of them, and carries the agent's start, store
// loading, monitoring start and stop. One per process; the entry point keeps
// it for the life of the process. Each role it serves lives in a file of its
// own: Application.cpp the start and stop, ApplicationStores.cpp the store
// loading, ApplicationMonitoring.cpp the monitoring start and the product
// modules, ApplicationEventsMonitor.cpp the sinks of the monitors' decisions,
// ApplicationDeciders.cpp the monitors the events client routes to,
// ApplicationCheckin.cpp the handling of check-in answers,
// ApplicationUpdates.cpp the recurring policy and configuration updates,
// ApplicationPeerEvents.cpp the peers' connection events and the elevation
// notifications, ApplicationPeerRequests.cpp the peers' requests.
class Application : public std::enable_shared_from_this<Application>,
                    public AgentConnectionDelegate,
                    public EventsMonitorDelegate,
                    public CheckinReporterDelegate,
                    public PolicyAndSettingsTimersDelegate,
                    public AgentCommunicationDelegate,
                    public NetworkControlManagerDelegate,
                    public AdminGroupListenerDelegate,
                    public ElevationControlManagerDelegate,
                    public MaintenanceModeDateCheckDelegate {
  public:
    using Sleep = std::function<void(std::chrono::nanoseconds)>;

    // The uninstaller waits for the agent to end past this bound, by a
    // margin (both in shared/base/UnfinishedStopBound.h): an agent that
    // enforces again after it is never left behind by a removal that goes
    // ahead, and one ended before it is always removed with the rest. An
    // update that replaces it has had as long. Shorter only through
    // QUILLMARK_UNFINISHED_STOP_SECONDS.
    static constexpr std::chrono::seconds kUnfinishedStopBound = qm::kUnfinishedStopBound;
    // The bound a setting asks for: whole seconds from 1 to the default, so
    // that no setting keeps enforcement off for longer; the default for
    // anything else.
    static std::chrono::nanoseconds unfinishedStopBoundFrom(const std::optional<std::string>& setting);

    // What the agent gets from its process and system; tests replace them.
    struct Collaborators {
        std::shared_ptr<SessionStorage> session;
        std::shared_ptr<AgentGlobalSettings> settings;
        std::shared_ptr<KeychainManager> keychain;
        std::shared_ptr<Clock> clock;
        std::function<std::shared_ptr<AgentCommunication>()> makeCommunication;
        std::function<std::shared_ptr<HealthServiceHelper>(std::shared_ptr<AgentCommunication>)>
            makeHealthServiceHelper;
        // Throws QMESClientError when the system refuses a client.
        std::function<std::shared_ptr<EndpointSecurityEventsClient>(ESEventDeciders)> makeEventsClient;
        // The waits between attempts (full disk access, first check-in) and
        // the polls for the UI agent after a refusal.
        Sleep sleep;
        // Ends the process. A replacement that returns leaves the agent where
        // it stood: nothing after the exit runs.
        std::function<void(int status)> exitProcess;
        // Ends another process at once (the main application's helpers
        // before an update).
        std::function<void(pid_t)> killProcess;
        // How long the authorization engine still keeps a grant of a right
        // for that very process; none when it keeps none.
        std::function<std::optional<std::chrono::milliseconds>(const std::string& right,
                                                               const ProcessIdentity& process)>
            keptAuthorization;
        LogSink log;
        // How long a stop that keeps the process (an uninstall's, the first
        // form of an update) may leave it unenforcing before the agent takes
        // it for an unfinished flow and enforces again.
        std::chrono::nanoseconds unfinishedStopBound = kUnfinishedStopBound;

        // The running agent's: the process's session, settings, keychain and
        // clock, the real message service and Endpoint Security, real sleeps
        // and exits.
        static Collaborators process();
    };

    // Makes the agent and everything it owns, sets the delegates, starts the
    // disk tracker and reads the registration from the keychain. Throws only
    // what the disk tracker's start throws.
    static std::shared_ptr<Application> create(Collaborators collaborators = Collaborators::process());
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Start-up, on the main queue, once.
    void start();
    // Never on the main queue: the body runs there synchronously.
    // A stop with `exit` false is undone, and enforcement comes back, when
    // the process is still there `unfinishedStopBound` later.
    void stopAgent(bool exit) override;
    void startMonitoring() override;

    void applyElevationMaintenanceMode();
    // True when product modules are stored.
    bool applyProducts();
    void applyOptions();
    void applyElevationProduct(bool enabled);

    void setComputerRegisterInfo(const std::string& computerId, const std::string& authKey) override;
    void loadRegisterInfoFromKeychain();
    // The first check-in, retried every 5 seconds until it succeeds, then
    // what runs after it. Runs in a task of its own.
    void performInitialCheckin(bool productsAlreadyKnown);
    void stopReporting();
    void restartEventsReporting();
    void restartNACReporting();

    // False while full disk access is missing; ends the process on any other
    // failure.
    bool createEndpointSecurityClient();
    void startEndpointSecurityClients();
    void fetchPolicyStorage(std::function<void()> completion);
    void handleHealthServiceRefusal();
    void storesLoaded();
    // Removes a store's file and its SQLite companions; true when nothing failed.
    bool deleteDatabaseFiles(const std::string& url);

    // AgentConnectionDelegate: every event is logged; the health service's
    // link carries the start's handshake; the main application and the
    // baseline scanner are brought up to date when they connect; the other
    // events change nothing else here.
    void appConnectionEstablished() override;
    void appConnectionLost() override;
    void appConnectionInterrupted() override;
    void uiAgentConnectionEstablished() override;
    void uiAgentConnectionLost() override;
    void uiAgentConnectionInterrupted() override;
    void baselineScannerConnectionEstablished() override;
    void baselineScannerConnectionLost() override;
    void baselineScannerConnectionInterrupted() override;
    void healthServiceConnectionEstablished() override;
    void healthServiceConnectionLost() override;
    void healthServiceConnectionInterrupted() override;

    // CheckinReporterDelegate: each returns at once; downloads run in tasks.
    void updateApiServers(const std::vector<QMApiServer>& apiServers) override;
    void updateProducts(const std::vector<std::string>& products) override;
    void updateOptions(const std::vector<std::string>& options) override;
    void updateMaintenanceModes(std::shared_ptr<MaintenanceModeCollection> collection) override;
    void updateExclusions(const std::map<std::string, std::vector<QMExclusion>>& exclusions) override;
    void applicationPolicyVersionUpdated(int64_t version) override;
    void storagePolicyVersionUpdated(int64_t version) override;
    void networkPolicyVersionUpdated(int64_t version) override;
    void handleServiceActions(const std::vector<QMServiceAction>& actions) override;
    void checkinReceived(const QMCheckin& response) override;
    void checkinFailed() override;
    void startBaselineScan() override;
    // Also the main application's request.
    void stopBaselineScan() override;
    void sendMaintenanceModesToUIAgent() override;
    void applyMaintenanceModes();

    // MaintenanceModeDateCheckDelegate, at every tick of the expiry check on
    // the main thread: drops the modes that have ended and recomputes the
    // flags, also when a scheduled mode has begun, then re-applies them.
    void handleExpiredMaintenanceModes() override;
    std::shared_ptr<MaintenanceModePersistentStorage> maintenanceModeStorage() const override;

    // The recurring updates. Each returns at once: its download runs in a
    // task, and an update that owns a timer holds it stopped meanwhile. A
    // failed policy update is tried again `retryDelay` seconds later with a
    // delay 10 seconds longer, until the delay reaches 900 seconds. An
    // update given the `version` a check-in announced stores it once the
    // set is saved, and ends the announcement however it ends.
    void updateApplicationPolicies(bool fullUpdate, double retryDelay,
                                   std::optional<int64_t> version = std::nullopt);
    void redownloadApplicationFiles(std::optional<int64_t> version = std::nullopt);
    void updateApplicationFilesAndVersions() override;
    void updateStoragePolicies(double retryDelay, std::optional<int64_t> version = std::nullopt);
    void updateNetworkPolicies(double retryDelay, std::optional<int64_t> version = std::nullopt);
    void rebuildServiceTags();
    void updateServiceTags() override;
    void updateConfigurations();
    void updateElevationConfiguration();

    // PolicyAndSettingsTimersDelegate.
    void applicationFilesAndVersionsUpdateTimerFired() override { updateApplicationFilesAndVersions(); }
    void serviceTagsUpdateTimerFired() override { updateServiceTags(); }
    void configurationsUpdateTimerFired() override { updateConfigurations(); }
    // On the listener's queue.
    void adminGroupChanged() override;
    void elevationConfigurationUpdateTimerFired() override { updateElevationConfiguration(); }

    // AgentCommunicationDelegate: the peers' requests, each answered with
    // its result; a missing store, list or events client skips only its step.
    void saveApplicationSettings(const XPCData& settings, const XPCPeerCredentials& sender) override;
    std::optional<XPCData> loadApplicationSettings(const XPCPeerCredentials& asker) override;
    bool installComponents() override;
    bool saveSystemLogs() override;
    bool isSilentUninstallAllowed() override;
    void prepareUninstallProcess(bool enableElevationForSilentUninstall) override;
    void stopForUninstall(const XPCPeerCredentials& asker) override;
    // Leaves the request that the uninstaller remove the agent's data once
    // the agent has ended; the data itself stays until then.
    void cleanUpForUninstall() override;
    void uninstallFailed(const XPCPeerCredentials& asker) override;
    void resetBlockedItemsHistory(const XPCPeerCredentials& asker) override;
    void rapidCheckin() override;
    std::vector<XPCData> blockedFilesList(const XPCPeerCredentials& reader) override;
    // Ends the asking user's other main application processes and pauses
    // monitoring until the asking one has gone, for at most 10 seconds; once
    // per update this agent verified that put another version in place,
    // within 5 minutes of it.
    bool stopForUpdate(const XPCPeerCredentials& asker) override;
    void startRealtimeUnifiedAudit() override;
    void stopRealtimeUnifiedAudit() override;
    void saveUIAgentSettings(const XPCData& settings, const XPCPeerCredentials& sender) override;
    // Installs only a bundle whose signed manifest verifies, from a private
    // copy. A requester's user with a hand-over still running is refused at
    // once; another user's hand-over waits only for a bundle being put in place.
    ApplicationUpdateOutcome updateApplication(const std::string& updateFilePath,
                                               const XPCPeerCredentials& requester) override;
    double currentRefreshInterval() override;
    void addDoNotShow(const std::string& path, const XPCPeerCredentials& peer, QMPolicyActionId actionId,
                      QMEventActionType actionType, const std::string& processPath) override;
    void removeDoNotShow(const std::string& filePath, const XPCPeerCredentials& peer) override;
    AuthorizationStatus checkPluginPolicy(const std::string& username, const std::string& processPath,
                                          pid_t pid) override;
    std::optional<std::string> qmAdminPassword() override;
    std::pair<std::string, std::optional<std::string>> getAdminCredentials() override;
    AuthorizationStatus checkModulePolicy(const std::string& username, bool isSudo) override;
    void scanCompleted() override;
    std::optional<std::string> refusalOf(const PeerRequestRule& rule,
                                         const XPCPeerCredentials& peer) override;
    bool isRootOrAdministrator(const XPCPeerCredentials& peer) override;

    // The elevation control manager's outcomes, as notifications for the UI
    // agent: a refused elevation unless its item is not to be shown again
    // (it is listed among the blocked items all the same), an allowed one.
    void requestElevation(const NotificationFileInfo& info) override;
    void notifyApplicationElevated(const NotificationFileInfo& info) override;

    // EventsMonitorDelegate.
    void addRealtimeAuditEvent(const QMEventInfo& event) override;
    void reportEvent(const QMEventInfo& event) override;
    bool isRealtimeAuditCollecting() const override;
    bool isReportingExecutions() const override;
    void addBlockedItem(NotificationFileInfo info) override;
    void showBlockedProcessNotification(const QMProcessEvent& processEvent,
                                        QMPolicyActionId policyActionId) override;
    void appendBlockedFile(const QMFileEvent& fileEvent) override;
    void requestFileAccess(const QMFileEvent& fileEvent) override;

    const std::shared_ptr<PolicyDatabase>& policyDatabase() const { return policyDatabase_; }
    const std::shared_ptr<UserConfigurationManager>& userConfigurationManager() const {
        return userConfigurationManager_;
    }
    // None when the admin group's file cannot be watched.
    const std::shared_ptr<AdminGroupListener>& adminGroupListener() const { return adminGroupListener_; }
    const std::shared_ptr<ElevationConfigurationManager>& elevationConfigurationManager() const {
        return elevationConfigurationManager_;
    }
    const std::shared_ptr<CertificateAndHashCache>& certificateAndHashCache() const {
        return certificateAndHashCache_;
    }
    const std::shared_ptr<HealthServiceHelper>& healthServiceHelper() const { return healthServiceHelper_; }
    const ApplicationStatus& applicationStatus() const { return applicationStatus_; }
    const std::shared_ptr<PolicyAndSettingsTimers>& applicationTimers() const { return applicationTimers_; }
    const std::shared_ptr<PolicyManager>& policyManager() const { return policyManager_; }
    const std::shared_ptr<ElevationControlManager>& elevationControlManager() const {
        return elevationControlManager_;
    }
    const std::shared_ptr<AgentCommunication>& communication() const { return communication_; }
    const std::shared_ptr<CheckinReporter>& checkinReporter() const { return checkinReporter_; }
    const std::shared_ptr<EventsReporter>& eventsReporter() const { return eventsReporter_; }
    std::shared_ptr<EndpointSecurityEventsClient> endpointSecurityEventsClient() const {
        return endpointSecurityEventsClient_.wrappedValue();
    }

  private:
    explicit Application(Collaborators collaborators);
    void init();

    // The store loading chain, one store after another on the completion
    // threads of the stores.
    using Continuation = std::function<void()>;
    void loadPolicyStore(bool retryAllowed, Continuation next);
    void loadBaselineStore(bool retryAllowed, Continuation next);
    void loadConfigurationStore(bool retryAllowed, Continuation next);
    void loadElevationConfigurationDatabase(bool retryAllowed, Continuation next);
    // The stored elevation configuration, or else the built-in one, which is
    // then saved.
    void applyStartupElevationConfiguration();
    // Hands the configuration to the elevation control manager and its auth
    // manager, removing the components set up for a different one first, and
    // saves it when `save` says so.
    void applyElevationConfiguration(const ElevationConfiguration& configuration, std::int64_t jsonVersion,
                                     bool save);
    // The fatal end of the chain: the process ends 5 seconds later.
    void failStoreLoading(const std::string& line);

    // The common shape of the timer-owning updates: the timer stops on the
    // main queue, `work` runs in a task, and the timer starts again on the
    // main queue once it is over. After a stop it starts nothing.
    enum class UpdateTimer {
        applicationFilesAndVersions,
        serviceTags,
        configurations,
        elevationConfiguration
    };
    void runTimedUpdate(UpdateTimer timer, std::function<void(Application&)> work);
    // What follows a change of application policies, ending in `line`.
    void applyPolicyChange(bool killProcesses, const std::string& line);
    // The retry rule of a failed policy update: `again` runs with the longer
    // delay, or the give-up line ends the attempts and false is returned.
    bool retryPolicyUpdate(double retryDelay, const std::string& restartLine, const std::string& giveUpLine,
                           std::function<void(Application&, double)> again);
    bool baselineScanActive() const;
    // The answer's parts the UI agent needs, with the registration and
    // settings as they are when it is sent.
    void sendCheckinDataToUIAgent(const QMCheckin& response);
    // The UI agent's requests to the server carry the identifiers it was
    // sent: one that links after a check-in has them from the last answer
    // here rather than from the next check-in, up to an interval later.
    // Nothing before the first answer, which brings them itself.
    void resendCheckinDataToUIAgent();
    // Whether an update this agent verified put another version in place
    // within the last few minutes and no stop for it came yet.
    bool verifiedUpdateBeingInstalled();
    bool verifiedUpdateDueLocked() const;
    // Whose live audit records the peer's application may see.
    RealtimeAuditAudience realtimeAuditAudience(const XPCPeerCredentials& peer);

    // The deciders the events client routes to.
    ESEventDeciders makeEventDeciders();
    // The network confinement the network control manager asks.
    std::shared_ptr<NetworkPinfoldingDecider> makeNetworkPinfoldingMonitor();
    void exitProcess(int status);
    // What the start does once the message service listens: the health
    // service's handshake, the events client, the stores and, through them,
    // the monitoring start. Run again to undo an unfinished stop.
    void startServices();
    // The stop; one for an uninstall keeps the process that asked for it,
    // the one whose word that the uninstall failed undoes it at once.
    void stopKeepingAsker(bool exit, std::optional<ProcessIdentity> uninstallAsker);
    // Undoes the stop counted `stop`, unless a later stop or an end of the
    // process came first or it was undone already; `why` ends up in the log.
    void resumeUnfinishedStop(std::uint64_t stop, const std::string& why);

    Collaborators collaborators_;
    std::atomic<bool> processEnded_{false};
    // While the log collector started for a request runs.
    std::atomic<bool> savingSystemLogs_{false};
    // Held by the monitoring start and the first check-in from their look at
    // forceStop until what they start has started; a stop passes through it
    // after setting forceStop, so a start either sees the stop or finishes
    // before the stop's body stops what it started.
    std::mutex startingMutex_;
    // Held across each send of check-in data, so that a UI agent linking
    // while an answer arrives is sent the newer data last.
    std::mutex uiAgentCheckinMutex_;
    // Held while a staged update is put in place: two at once would rename
    // each other's bundles away.
    std::mutex updateHandOverMutex_;
    // The users with a hand-over running, from the server's offer to the
    // installed bundle: each may write a copy of up to the archive bound, so
    // one user has one at a time. The size of the offered archive last
    // staged, by its SHA-256: a file of another size is not it.
    std::mutex handOversMutex_;
    std::set<uid_t> usersHandingOver_;
    std::optional<std::pair<std::string, std::uint64_t>> offeredArchiveSize_;
    // When this agent last put another version in place from an update it
    // verified (uptime nanoseconds), until a stop for it; none meanwhile.
    std::mutex verifiedUpdateMutex_;
    std::optional<std::uint64_t> verifiedUpdateInstalledAt_;
    // The stops that kept the process: how many there were, whether the last
    // one still holds, and the process that asked for it when an uninstall
    // did.
    std::mutex unfinishedStopMutex_;
    std::uint64_t keptProcessStops_ = 0;
    bool keptProcessStopHolds_ = false;
    std::optional<ProcessIdentity> uninstallStopAsker_;
    // The uninstall's preparation routed the administrator rights to the
    // plug-in, which the elevation module had not: a failed uninstall takes
    // them back.
    bool rightsRoutedForUninstall_ = false;
    // Counts the undone stops: a first check-in task of an earlier run ends
    // at its next look.
    std::atomic<std::uint64_t> monitoringRuns_{0};

    std::shared_ptr<PolicyDatabase> policyDatabase_;
    std::shared_ptr<UserConfigurationManager> userConfigurationManager_;
    std::shared_ptr<AdminGroupListener> adminGroupListener_;
    std::shared_ptr<ElevationConfigurationManager> elevationConfigurationManager_;
    std::shared_ptr<CertificateAndHashCache> certificateAndHashCache_;
    std::shared_ptr<HealthServiceHelper> healthServiceHelper_;
    std::shared_ptr<RealtimeUnifiedAuditLink> realtimeAuditLink_;
    std::shared_ptr<RealtimeUnifiedAuditReporter> realtimeUnifiedAuditReporter_;
    std::shared_ptr<MaintenanceModesDateCheckHandler> maintenanceModesExpirationHandler_;
    ApplicationStatus applicationStatus_;
    std::shared_ptr<PolicyAndSettingsTimers> applicationTimers_;
    std::shared_ptr<RunningProcessesKiller> runningProcessesKiller_;
    std::shared_ptr<PolicyManager> policyManager_;
    std::shared_ptr<BaselineScan> baselineScan_;
    std::shared_ptr<ElevationControlManager> elevationControlManager_;
    std::shared_ptr<AgentCommunication> communication_;
    std::shared_ptr<CheckinReporter> checkinReporter_;
    std::shared_ptr<NACReporter> timedNACReporter_;
    std::shared_ptr<EventsReporter> eventsReporter_;
    RWLockValue<std::shared_ptr<EndpointSecurityEventsClient>> endpointSecurityEventsClient_;
    // The monitor that reaches this delegate without taking a reference to it
    // on each call, told to let go before this ends.
    std::weak_ptr<ApplicationControlEventMonitor> applicationControlMonitor_;
};

}  // namespace qm
