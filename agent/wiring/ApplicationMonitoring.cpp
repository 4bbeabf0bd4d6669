// The monitoring start: once the events client, the stores and the
// registration are ready, the stored product modules, options and
// maintenance modes are applied, the monitors start when the modules are
// known, and the first check-in runs until it succeeds.

#include <thread>

#include "agent/application-control/RunningProcessesKiller.h"
#include "agent/core/AgentCommunication.h"
#include "agent/core/AppCommunication.h"
#include "agent/core/Options.h"
#include "agent/core/Products.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/elevation/UserConfigurationManager.h"
#include "agent/network-control/NetworkControlManager.h"
#include "agent/reporting/EventsReporter.h"
#include "agent/stores/OptionsPersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/sync/CheckinReporter.h"
#include "agent/sync/PolicyAndSettingsTimers.h"
#include "agent/wiring/Application.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/elevation/SystemUserManager.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"

namespace qm {

using namespace std::chrono_literals;

void Application::setComputerRegisterInfo(const std::string& computerId, const std::string& authKey) {
    collaborators_.session->setComputerRegisterInfo(ComputerRegisterInfo{computerId, authKey});
    applicationStatus_.computerRegisterInfoInitialized->store(true);
    collaborators_.settings->setGroupKeyVerified(true);
}

void Application::startMonitoring() {
    const auto& log = collaborators_.log;
    const auto& status = applicationStatus_;
    if (!status.esInitialized->load() || !status.dbInitialized->load() ||
        !status.computerRegisterInfoInitialized->load()) {
        log(OSLogType::debug, "Agent: Quillmark Agent is not fully initialized, waiting...");
        return;
    }
    // The last store's completion and the main application's registration
    // hand-over may both get here at once: one exchange lets one through.
    if (status.initializedAndRunning->exchange(true)) {
        log(OSLogType::debug, "Agent: Quillmark Agent is already running, skip start monitoring...");
        return;
    }
    const auto registration = collaborators_.session->computerRegisterInfo();
    collaborators_.keychain->saveAuthKey(registration.authKey, true);
    collaborators_.keychain->saveComputerId(registration.computerId, true);
    const std::lock_guard starting(startingMutex_);
    if (status.forceStop->load()) {
        log(OSLogType::debug, "Agent: Quillmark Agent was stopped while initializing. Skip starting.");
        return;
    }
    applyOptions();
    applyElevationMaintenanceMode();
    const bool productsAlreadyKnown = applyProducts();
    if (productsAlreadyKnown) {
        log(OSLogType::debug,
            "Agent: List of enabled products is already in DB, start ES clients immediately");
        startEndpointSecurityClients();
    }
    // The first check-in may be retried for as long as the server stays
    // away: it gets a thread of its own rather than a worker of the pool.
    std::thread([self = shared_from_this(), productsAlreadyKnown] {
        self->performInitialCheckin(productsAlreadyKnown);
    }).detach();
}

void Application::performInitialCheckin(bool productsAlreadyKnown) {
    const auto& log = collaborators_.log;
    // A stop undone while this task slept between its attempts starts a task
    // of its own: this one must not start the same services a second time.
    const std::uint64_t run = monitoringRuns_.load();
    const auto stopped = [&] {
        if (!applicationStatus_.forceStop->load() && monitoringRuns_.load() == run) return false;
        log(OSLogType::debug, "Agent: Quillmark Agent was stopped while initializing. Skip starting.");
        return true;
    };
    // A stop while the first check-in is retried ends the retries: a late
    // success would otherwise start timers, reporting and even the events
    // client of a stopped agent again.
    for (;;) {
        if (stopped()) return;
        checkinReporter_->setReportingStarted(true);
        const bool answered = checkinReporter_->sendInitialCheckin();
        if (stopped()) return;
        if (answered) break;
        collaborators_.sleep(5s);
    }
    const std::lock_guard starting(startingMutex_);
    if (stopped()) return;
    checkinReporter_->restartCheckinTimer();
    restartEventsReporting();
    restartNACReporting();
    if (!productsAlreadyKnown) {
        log(OSLogType::debug, "Agent: Received a list of enabled products from the server, start ES clients");
        startEndpointSecurityClients();
    }
    // The timers are started and stopped on the main queue only: a start from
    // this thread could race the stop and leave a timer that nothing stops.
    DispatchQueue::main().async([self = shared_from_this()] {
        if (self->applicationStatus_.forceStop->load()) return;
        const auto& timers = self->applicationTimers_;
        timers->startApplicationFilesAndVersionsUpdateTimer();
        timers->startServiceTagsUpdateTimer();
        timers->startConfigurationsUpdateTimer();
        timers->startElevationConfigurationUpdateTimer();
    });
    // Fetched now rather than when its timer first fires, a day from now: a
    // restarted agent would enforce the stored or built-in rules till then.
    // Its stop is queued behind the timers' start above.
    updateElevationConfiguration();
    userConfigurationManager_->applyAdminUsersConfiguration();
    if (adminGroupListener_) adminGroupListener_->startListening();
    runningProcessesKiller_->killRunningProcesses();
}

void Application::applyOptions() {
    const auto storage = policyDatabase_->optionsStorage();
    const Options options = storage ? storage->getOptions() : Options{};
    collaborators_.session->setIsSilentUninstallAllowed(options.allowSilentUninstall);
    communication_->appCommunication->showDebugOptions(options.debug);
}

void Application::applyElevationMaintenanceMode() {
    const auto now = collaborators_.clock->now();
    const auto productsStorage = policyDatabase_->productsStorage();
    const auto products = productsStorage ? productsStorage->getProducts() : std::nullopt;
    if (!products || !products->elevation) return;
    const auto modes = policyDatabase_->maintenanceModeStorage();
    const auto mode = modes ? modes->getMaintenanceMode(QMMaintenanceType::elevation) : std::nullopt;
    const bool active = mode && mode->isActive(now);
    // Elevation mode reaches the plug-in and sudo through the components
    // whether or not the sudo watch could be started.
    elevationControlManager_->isElevateAlwaysEnabled.store(active);
    elevationControlManager_->updateAuthComponents();
    if (const auto client = endpointSecurityEventsClient())
        client->elevationEventsClient().setElevationModeEnabled(active);
}

bool Application::applyProducts() {
    const auto storage = policyDatabase_->productsStorage();
    const auto products = storage ? storage->getProducts() : std::nullopt;
    if (!products) return false;
    applyElevationProduct(products->elevation);

    using Product = EventsMonitorProduct;
    // Switching a product on may throw; the client logs its own lines and
    // the other products are switched all the same.
    const auto setProduct = [](EndpointSecurityEventsClient& client, Product product, bool enabled) {
        try {
            client.setProduct(product, enabled);
        } catch (const std::exception&) {
        }
    };
    if (auto client = endpointSecurityEventsClient())
        client->setAuditOnlyMode(products->applicationAudit && !products->applicationControl,
                                 Product::applicationControl);
    if (auto client = endpointSecurityEventsClient())
        client->setAuditOnlyMode(products->storageAudit && !products->storageControl,
                                 Product::storageControl);
    if (auto client = endpointSecurityEventsClient())
        setProduct(*client, Product::applicationControl, products->applicationControl);
    if (auto client = endpointSecurityEventsClient())
        setProduct(*client, Product::storageControl, products->storageControl);
    if (auto client = endpointSecurityEventsClient())
        setProduct(*client, Product::pinfolding, products->pinfolding);

    NetworkControlManager::shared()->isNetworkPinfoldingEnabled.setWrappedValue(products->pinfolding);
    eventsReporter_->setEnabledEventTypes({{ReportEventType::application, products->applicationAudit},
                                           {ReportEventType::storage, products->storageAudit},
                                           {ReportEventType::network, true},
                                           {ReportEventType::elevation, products->elevation}});
    // No answer cached under the old modules may outlive them.
    if (auto client = endpointSecurityEventsClient()) client->clearAllCache(false);
    return true;
}

void Application::applyElevationProduct(bool enabled) {
    if (const auto client = endpointSecurityEventsClient()) {
        if (enabled) {
            try {
                client->elevationEventsClient().start();
            } catch (const std::exception&) {
            }
            elevationControlManager_->start();
            return;
        }
        client->elevationEventsClient().stop();
    } else if (enabled) {
        elevationControlManager_->start();
        return;
    }
    const auto modes = policyDatabase_->maintenanceModeStorage();
    if (const auto mode = modes ? modes->getMaintenanceMode(QMMaintenanceType::elevation) : std::nullopt)
        communication_->uiAgentCommunication->stopMaintenanceMode(mode->maintenanceId);
    collaborators_.log(OSLogType::debug, "ElevationControlManager: Stopping Elevation Control...");
    elevationControlManager_->authManager().disableAllElevationComponents();
    SystemUserManager().deleteUser("Quillmark");
}

}  // namespace qm
