#include "agent/wiring/Application.h"

#include <cassert>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include "agent/application-control/ApplicationControlEventMonitor.h"
#include "agent/application-control/ApplicationPolicyHandler.h"
#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/PolicyManager.h"
#include "agent/application-control/RunningProcessesKiller.h"
#include "agent/core/AgentCommunication.h"
#include "agent/core/AppCommunication.h"
#include "agent/core/HealthServiceHelper.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/elevation/UserConfigurationManager.h"
#include "agent/endpoint-security/QMESDeadlineGuard.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/maintenance/BaselineScan.h"
#include "agent/maintenance/MaintenanceModesDateCheckHandler.h"
#include "agent/network-control/NACReporter.h"
#include "agent/reporting/EventsReporter.h"
#include "agent/reporting/RealtimeUnifiedAuditReporter.h"
#include "agent/stores/ConfigurationDB.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/sync/CheckinReporter.h"
#include "agent/sync/PolicyAndSettingsTimers.h"
#include "agent/sync/UpdateStager.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "shared/base/AgentDataRemoval.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/SIPUtils.h"
#include "shared/disk/DiskTracker.h"
#include "shared/elevation/ElevationConfigurationManager.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

// The realtime audit's way to the main application: its link back, and the
// share of the user whose application is at the link.
class AppRealtimeAuditLink final : public RealtimeUnifiedAuditLink {
  public:
    using AudienceOf = std::function<RealtimeAuditAudience(const XPCPeerCredentials&)>;
    AppRealtimeAuditLink(std::weak_ptr<AgentCommunication> communication, AudienceOf audienceOf)
        : communication_(std::move(communication)), audienceOf_(std::move(audienceOf)) {}
    void realtimeUnifiedAuditReceived(const std::string& data) override {
        if (const auto communication = communication_.lock())
            communication->appCommunication->realtimeUnifiedAuditReceived(XPCData(data.begin(), data.end()));
    }
    RealtimeAuditAudience audience() override {
        const auto communication = communication_.lock();
        const auto peer = communication ? communication->appLinkPeer() : std::nullopt;
        if (!peer) return {false, std::nullopt};
        return audienceOf_(*peer);
    }

  private:
    std::weak_ptr<AgentCommunication> communication_;
    AudienceOf audienceOf_;
};

}  // namespace

Application::Collaborators Application::Collaborators::process() {
    Collaborators c;
    c.session = SessionStorage::shared();
    c.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
    c.keychain = KeychainManager::shared();
    c.clock = currentClock();
    c.makeCommunication = [] { return AgentCommunication::create(); };
    c.makeHealthServiceHelper = [](std::shared_ptr<AgentCommunication> communication) {
        return std::make_shared<HealthServiceHelper>(std::move(communication));
    };
    c.makeEventsClient = [](ESEventDeciders deciders) {
        // One lane per user for every facility client that reads his files
        // for a decision: two would give him two shares.
        return EndpointSecurityEventsClient::create(
            std::move(deciders), ElevationEventsClient::defaultOSMajorVersion,
            QMESDeadlineGuard::answeringQueue(), currentClock(), QMUsernameCache::current(),
            QMUserWorkLanes::create(currentClock()));
    };
    c.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
    c.exitProcess = [](int status) { std::exit(status); };
    c.killProcess = [](pid_t pid) { ::kill(pid, SIGKILL); };
    c.keptAuthorization = [](const std::string& right, const ProcessIdentity& process) {
        return AuthorizationCopyKeptGrant(right, process);
    };
    c.log = systemLogSink();
    c.unfinishedStopBound = unfinishedStopBoundFrom(environmentSetting("QUILLMARK_UNFINISHED_STOP_SECONDS"));
    return c;
}

std::chrono::nanoseconds Application::unfinishedStopBoundFrom(const std::optional<std::string>& setting) {
    if (!setting || setting->empty() || setting->size() > 2) return kUnfinishedStopBound;
    int seconds = 0;
    for (const char c : *setting) {
        if (c < '0' || c > '9') return kUnfinishedStopBound;
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds < 1 || std::chrono::seconds(seconds) > kUnfinishedStopBound) return kUnfinishedStopBound;
    return std::chrono::seconds(seconds);
}

Application::Application(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}

Application::~Application() {
    // A decision being reported right now may have found this delegate still
    // held: it returns before the members it calls into go.
    if (const auto monitor = applicationControlMonitor_.lock()) monitor->setEventsMonitorDelegate({});
}

std::shared_ptr<Application> Application::create(Collaborators collaborators) {
    std::shared_ptr<Application> application(new Application(std::move(collaborators)));
    application->init();
    return application;
}

void Application::init() {
    const auto& c = collaborators_;
    policyDatabase_ = std::make_shared<PolicyDatabase>(c.settings);
    userConfigurationManager_ = std::make_shared<UserConfigurationManager>(
        std::make_shared<ConfigurationDB>(), std::make_shared<QMNetworkRequest>(), c.session, c.log);
    // Without a listener the admin-users rule is still enforced after each
    // download and after the first check-in.
    adminGroupListener_ = AdminGroupListener::create();
    elevationConfigurationManager_ =
        std::make_shared<ElevationConfigurationManager>(std::make_shared<QMNetworkRequest>(), c.log);
    certificateAndHashCache_ = std::make_shared<CertificateAndHashCache>(c.clock);
    maintenanceModesExpirationHandler_ = std::make_shared<MaintenanceModesDateCheckHandler>(c.clock);
    applicationTimers_ = std::make_shared<PolicyAndSettingsTimers>(c.clock, c.log);
    communication_ = c.makeCommunication();
    checkinReporter_ =
        std::make_shared<CheckinReporter>(std::make_shared<QMNetworkRequest>(), c.session, c.clock);
    timedNACReporter_ =
        std::make_shared<NACReporter>(std::make_shared<QMNetworkRequest>(), c.session, c.clock,
                                      QMServerSettings::current()->authorizationHostWord, c.log);
    eventsReporter_ =
        std::make_shared<EventsReporter>(std::make_shared<QMNetworkRequest>(), c.session, c.clock);

    PolicyManager::Collaborators managerCollaborators;
    managerCollaborators.policyDatabase = policyDatabase_;
    managerCollaborators.session = c.session;
    managerCollaborators.log = c.log;
    policyManager_ = std::make_shared<PolicyManager>(std::move(managerCollaborators));
    BaselineScan::Collaborators scanCollaborators;
    scanCollaborators.hasPolicies =
        [storage = policyManager_->applicationPolicyHandler().applicationPolicyInternalStorage()] {
            return storage->policiesQueue().sync([&] { return storage->hasPolicies(); });
        };
    scanCollaborators.waitUntilPoliciesSaved = [manager = policyManager_] {
        manager->applicationPolicyHandler().waitUntilPoliciesSaved();
    };
    scanCollaborators.session = c.session;
    scanCollaborators.settings = c.settings;
    scanCollaborators.clock = c.clock;
    scanCollaborators.log = c.log;
    baselineScan_ = BaselineScan::create(std::move(scanCollaborators));
    ElevationControlManager::Collaborators elevationCollaborators;
    elevationCollaborators.certificateAndHashCache = certificateAndHashCache_;
    elevationCollaborators.policyDatabase = policyDatabase_;
    elevationCollaborators.applicationPolicies =
        policyManager_->applicationPolicyHandler().applicationPolicyInternalStorage();
    elevationCollaborators.session = c.session;
    elevationCollaborators.settings = c.settings;
    elevationCollaborators.keychain = c.keychain;
    elevationCollaborators.clock = c.clock;
    elevationCollaborators.log = c.log;
    elevationControlManager_ = std::make_shared<ElevationControlManager>(std::move(elevationCollaborators));
    runningProcessesKiller_ = std::make_shared<RunningProcessesKiller>(
        certificateAndHashCache_,
        policyManager_->applicationPolicyHandler().applicationPolicyInternalStorage());
    realtimeAuditLink_ = std::make_shared<AppRealtimeAuditLink>(
        communication_, [weakSelf = weak_from_this()](const XPCPeerCredentials& peer) {
            const auto self = weakSelf.lock();
            return self ? self->realtimeAuditAudience(peer) : RealtimeAuditAudience{false, std::nullopt};
        });
    realtimeUnifiedAuditReporter_ =
        std::make_shared<RealtimeUnifiedAuditReporter>(realtimeAuditLink_, c.clock);
    healthServiceHelper_ = c.makeHealthServiceHelper(communication_);

    communication_->setConnectionDelegate(weak_from_this());
    communication_->setCommunicationDelegate(weak_from_this());
    checkinReporter_->setDelegate(weak_from_this());
    maintenanceModesExpirationHandler_->delegate = weak_from_this();
    if (adminGroupListener_) adminGroupListener_->setDelegate(weak_from_this());
    applicationTimers_->setDelegate(weak_from_this());
    elevationControlManager_->setDelegate(weak_from_this());
    communication_->healthServiceCommunication->setDelegate(weak_from_this());

    // The one failure of the initializer: the caller discards the object.
    DiskTracker::shared()->start();

    loadRegisterInfoFromKeychain();
    c.log(OSLogType::info, std::string("Agent: SIP status: ") + (sipEnabled() ? "enabled" : "disabled"));
}

void Application::loadRegisterInfoFromKeychain() {
    const auto& log = collaborators_.log;
    log(OSLogType::debug, "Agent: Checking register info in Keychain...");
    const auto authKey = collaborators_.keychain->loadAuthKey();
    const auto computerId = authKey ? collaborators_.keychain->loadComputerId() : std::nullopt;
    if (!authKey || !computerId) {
        log(OSLogType::info, "Agent: No computer register info found in Keychain");
        return;
    }
    if (authKey->empty() || computerId->empty()) {
        log(OSLogType::info, "Agent: Computer register info found in Keychain is broken");
        return;
    }
    // The key itself is a secret: the line says only that it is there.
    log(OSLogType::debug,
        "Agent: Got register info from Keychain, authKey = <present>, computerId = " + *computerId);
    setComputerRegisterInfo(*computerId, *authKey);
}

void Application::exitProcess(int status) {
    processEnded_.store(true);
    collaborators_.exitProcess(status);
}

void Application::start() {
    const auto& log = collaborators_.log;
    log(OSLogType::info, "Agent: Initializing Quillmark Agent Endpoint Security client...");
    applicationStatus_.forceStop->store(false);
    // Left by an earlier process of the agent that stopped for an uninstall:
    // an agent that runs again was not removed.
    AgentDataRemoval::withdraw();
    // What an agent that ended during a hand-over was copying is no one's
    // any more; nothing is handed over before the link listens.
    UpdateStager().clearStagingFolder();
    log(OSLogType::debug, "Agent: Starting Quillmark Agent communication...");
    communication_->startListening();
    startServices();
}

void Application::startServices() {
    const auto& log = collaborators_.log;
    if (!healthServiceHelper_->startHealthService()) {
        log(OSLogType::error, "Agent: Health Service forced Agent to stop.");
        handleHealthServiceRefusal();
        return;
    }
    log(OSLogType::info, "Agent: Looks like Quillmark Agent is healthy. Starting...");

    // A stop keeps the events client it stopped: an undone stop starts it again.
    while (!endpointSecurityEventsClient() && !createEndpointSecurityClient()) {
        if (processEnded_.load()) return;
        collaborators_.sleep(5s);
        // A stop waits for the main queue, which this loop holds for as long
        // as full disk access is missing: an uninstall would wait for good.
        if (applicationStatus_.forceStop->load()) {
            log(OSLogType::debug, "Agent: Quillmark Agent was stopped while initializing. Skip starting.");
            return;
        }
    }
    log(OSLogType::info, "Agent: Initializing storage...");
    loadPolicyStore(true, [weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) self->storesLoaded();
    });
}

bool Application::createEndpointSecurityClient() {
    const auto& log = collaborators_.log;
    try {
        auto client = collaborators_.makeEventsClient(makeEventDeciders());
        endpointSecurityEventsClient_.setWrappedValue(std::move(client));
    } catch (const QMESClientError& error) {
        if (error.kind() == QMESClientError::Case::fullDiskAccessError) {
            log(OSLogType::info,
                "Agent: Full Disk Access required to start Endpoint Security. Retrying in 5 seconds...");
            communication_->appCommunication->fullDiskAccessRequired();
            return false;
        }
        log(OSLogType::error,
            std::string("Agent: Error initializing Events Monitor. ") + error.what() + ". Restarting...");
        exitProcess(1);
        return false;
    } catch (const std::exception& error) {
        log(OSLogType::error,
            std::string("Agent: Error initializing Events Monitor. ") + error.what() + ". Restarting...");
        exitProcess(1);
        return false;
    }
    applicationStatus_.esInitialized->store(true);
    communication_->appCommunication->endpointSecurityInitialized();
    return true;
}

void Application::startEndpointSecurityClients() {
    collaborators_.log(OSLogType::info, "Agent: Starting Quillmark Agent Events Monitor...");
    const auto client = endpointSecurityEventsClient();
    if (!client) return;
    try {
        client->start();
    } catch (const std::exception& error) {
        collaborators_.log(OSLogType::error, std::string("Agent: Error starting Events Monitor. ") +
                                                 error.what() + " Exiting...");
        exitProcess(1);
    }
}

void Application::storesLoaded() {
    maintenanceModesExpirationHandler_->start(30.0);
    startMonitoring();
}

void Application::adminGroupChanged() {
    userConfigurationManager_->applyAdminUsersConfiguration();
}

void Application::healthServiceConnectionEstablished() {
    collaborators_.log(OSLogType::info, "Agent: Quillmark Health Service connection established");
    healthServiceHelper_->startHandshake();
}

void Application::stopAgent(bool exit) {
    stopKeepingAsker(exit, std::nullopt);
}

void Application::stopKeepingAsker(bool exit, std::optional<ProcessIdentity> uninstallAsker) {
    // The body waits for the main queue: called from there it would wait
    // for itself.
    assert(!DispatchQueue::main().isCurrent());
    collaborators_.log(OSLogType::info, "Agent: Stopping Quillmark Agent...");
    std::uint64_t stop = 0;
    {
        // The flag and the count together: an undoing of an earlier stop
        // either has lowered the flag already, and this stop raises it again,
        // or finds this stop counted and gives way.
        const std::lock_guard lock(unfinishedStopMutex_);
        applicationStatus_.forceStop->store(true);
        stop = ++keptProcessStops_;
        keptProcessStopHolds_ = !exit;
        uninstallStopAsker_ = std::move(uninstallAsker);
    }
    { const std::lock_guard startsDone(startingMutex_); }
    DispatchQueue::main().sync([&] {
        realtimeUnifiedAuditReporter_->stop();
        applicationTimers_->stopAllTimers();
        if (adminGroupListener_) adminGroupListener_->stopListening();
        stopReporting();
        if (const auto client = endpointSecurityEventsClient()) client->stop();
        policyDatabase_->setPersistentContainer(nullptr);
        healthServiceHelper_->stopHealthService();
        if (exit) exitProcess(0);
    });
    if (exit) return;
    // The stop's caller goes on to replace or remove the process; a flow that
    // breaks off half way (a failed removal, an update that never came, a
    // peer that ended) would otherwise leave the device unenforced for as
    // long as the process lives.
    const auto bound = collaborators_.unfinishedStopBound;
    DispatchQueue::global().asyncAfter(
        DispatchTime::now(*collaborators_.clock) + bound, [weakSelf = weak_from_this(), stop, bound] {
            const auto self = weakSelf.lock();
            if (!self) return;
            self->resumeUnfinishedStop(
                stop, "Quillmark Agent was stopped " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                          " seconds ago and neither replaced nor removed.");
        });
}

void Application::resumeUnfinishedStop(std::uint64_t stop, const std::string& why) {
    bool takeBackRouting = false;
    {
        const std::lock_guard lock(unfinishedStopMutex_);
        if (!keptProcessStopHolds_ || stop != keptProcessStops_ || processEnded_.load()) return;
        keptProcessStopHolds_ = false;
        uninstallStopAsker_.reset();
        takeBackRouting = std::exchange(rightsRoutedForUninstall_, false);
        // Whatever start-up was under way when the stop came has given up
        // at its look at forceStop by now, or finished before the stop.
        const std::lock_guard starting(startingMutex_);
        const auto& status = applicationStatus_;
        status.initializedAndRunning->store(false);
        status.dbInitialized->store(false);
        monitoringRuns_.fetch_add(1);
        status.forceStop->store(false);
    }
    // The uninstall that asked for the agent's data to go with the product
    // is not going ahead.
    AgentDataRemoval::withdraw();
    collaborators_.log(OSLogType::error, "Agent: " + why + " Restarting Quillmark Agent");
    // On the main queue, as the start: a stop's body runs there too, so the
    // two never overlap, and a stop that came meanwhile has the last word.
    // The stores go through the start's loading again (the stop closed the
    // policy store), and the agent enforces from them before any check-in.
    DispatchQueue::main().async([weakSelf = weak_from_this(), takeBackRouting] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (takeBackRouting) self->elevationControlManager_->takeBackUninstallRouting();
        if (self->applicationStatus_.forceStop->load()) return;
        self->startServices();
    });
}

void Application::stopReporting() {
    checkinReporter_->stopCheckinTimer();
    timedNACReporter_->stop();
    eventsReporter_->stop();
    eventsReporter_->eventsToReport().removeAll();
    baselineScan_->stop();
}

void Application::restartEventsReporting() {
    collaborators_.log(OSLogType::debug, "Agent: Restarting events reporting...");
    DispatchQueue::main().async([reporter = eventsReporter_] {
        reporter->stop();
        reporter->start();
    });
}

void Application::restartNACReporting() {
    collaborators_.log(OSLogType::debug, "Agent: Restarting NAC reporting...");
    DispatchQueue::main().async([reporter = timedNACReporter_] {
        reporter->stop();
        reporter->updateAuthorizationHosts();
    });
}

void Application::handleHealthServiceRefusal() {
    DispatchQueue::global().async([self = shared_from_this()] {
        const auto& link = self->communication_->uiAgentCommunication;
        while (!link->isRunning()) {
            if (self->processEnded_.load()) return;
            self->collaborators_.sleep(2s);
        }
        link->showFatalErrorAgentMessage();
    });
}

}  // namespace qm
