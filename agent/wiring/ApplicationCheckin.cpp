// What the agent does with each part of a check-in answer: the stored values
// it changes, the updates it starts and what the UI agent and the baseline
// scanner are told. The reporter calls these from its check-in task, one
// answer at a time; the downloads they start run on their own.

#include "agent/core/AgentCommunication.h"
#include "agent/core/BaselineScannerCommunication.h"
#include "agent/core/Options.h"
#include "agent/core/Products.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "agent/maintenance/BaselineScan.h"
#include "agent/stores/ExclusionsPersistentStorage.h"
#include "agent/stores/OptionsPersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/wiring/Application.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/models/QMCheckin.h"
#include "shared/models/QMCodeTraits.h"
#include "shared/server/QMServerFinder.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"

namespace qm {

namespace {

// The log lines print lists the way the server's own tools print them:
// ["a", "b"].
std::string describe(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

// Only the name and cost of each server are printed. Two servers come out as [QMApiServer(name:
// "a", cost: 1), QMApiServer(name: "b", cost: 2)], and an empty list as [].
std::string describe(const std::vector<QMApiServer>& servers) {
    std::string text = "[";
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i > 0) text += ", ";
        text +=
            "QMApiServer(name: \"" + servers[i].name + "\", cost: " + std::to_string(servers[i].cost) + ")";
    }
    return text + "]";
}

std::string describe(const QMExclusion& exclusion) {
    return "QMExclusion(path: \"" + exclusion.path() +
           "\", type: " + std::string(caseName(exclusion.type())) + ", username: \"" + exclusion.username() +
           "\", filePathPattern: \"" + exclusion.filePathPattern() + "\")";
}

// Prints the lists alone; the map's keys do not appear in the text. A map holding one exclusion
// under its first key and none under its second gives [[QMExclusion(...)], []].
std::string describeValues(const std::map<std::string, std::vector<QMExclusion>>& exclusions) {
    std::string text = "[";
    bool firstList = true;
    for (const auto& [path, list] : exclusions) {
        if (!firstList) text += ", ";
        firstList = false;
        text += "[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) text += ", ";
            text += describe(list[i]);
        }
        text += "]";
    }
    return text + "]";
}

// The server that answers check-ins: a custom one chosen on the computer wins.
std::string currentServer(const SessionStorage& session) {
    // Looked up on every call, so while a custom server is set, changes made through setApiServer
    // do not alter the answer.
    if (const auto custom = session.customApiServer()) return *custom;
    return session.apiServer();
}

}  // namespace

// A scan still waiting for its policies counts as active. The callers use this to decide whether
// the scanner is told of new servers and maintenance modes, so a waiting scan hears of them too.
bool Application::baselineScanActive() const {
    const auto status = baselineScan_->status();
    return status == BaselineStatus::running || status == BaselineStatus::waitingForPolicies;
}

void Application::checkinReceived(const QMCheckin& response) {
    // The lock is shared with resendCheckinDataToUIAgent, so a fresh answer and a repeated one are
    // sent one after the other. It is taken before the running check, so check and send form one
    // step.
    const std::lock_guard sending(uiAgentCheckinMutex_);
    if (communication_->uiAgentCommunication->isRunning()) sendCheckinDataToUIAgent(response);
}

void Application::resendCheckinDataToUIAgent() {
    const std::lock_guard sending(uiAgentCheckinMutex_);
    // The cached answer is read with the lock already held. Read earlier, it could be overtaken by
    // checkinReceived sending a newer answer, and the older one would then reach the UI agent
    // last. With no cached answer nothing is sent.
    if (const auto last = checkinReporter_->cachedCheckinResponse()) sendCheckinDataToUIAgent(*last);
}

// Takes no lock itself: a caller must hold uiAgentCheckinMutex_, as both callers here do. Parts
// absent from the answer go out as an empty string or list, so the UI agent cannot tell absent
// from empty.
void Application::sendCheckinDataToUIAgent(const QMCheckin& response) {
    const auto& session = *collaborators_.session;
    const auto registration = session.computerRegisterInfo();
    // The update hash and request e-mail the UI agent gets back are those its
    // own user's UI agent sent: another user's never reach it.
    std::string updateHash;
    std::string requestEmail;
    // Without a linked peer there is no uid to look the values up by, and both strings go out
    // empty.
    if (const auto holder = communication_->uiAgentLinkPeer()) {
        updateHash = collaborators_.settings->updateHash(holder->uid).value_or("");
        requestEmail = collaborators_.settings->requestEmail(holder->uid).value_or("");
    }
    communication_->uiAgentCommunication->saveCheckinData(
        registration.computerId, registration.authKey,
        response.apiServers.value_or(std::vector<QMApiServer>{}), session.customApiServer().value_or(""),
        response.updatePath.value_or(""), updateHash, requestEmail);
}

void Application::updateApiServers(const std::vector<QMApiServer>& apiServers) {
    // An empty list leaves the known servers in place, so an answer without servers cannot take
    // away the ones the agent depends on.
    if (apiServers.empty()) return;
    auto& session = *collaborators_.session;
    const auto& finder = session.serverFinder();
    // An unchanged list stops here: the finder keeps its state, the session keeps its chosen
    // server and the scanner gets no message.
    if (finder->sameApiServers(apiServers)) return;
    const auto& log = collaborators_.log;
    log(OSLogType::debug, "Agent: Updating API servers: " + describe(apiServers));
    finder->updateApiServers(apiServers);
    // The finder must have the new list first, because this takes its first choice from it. Done
    // the other way round, the session would keep a server from the old list.
    session.setApiServer(finder->getAPIServer(0));
    if (baselineScanActive()) communication_->baselineScannerCommunication->apiServersUpdated(apiServers);
    // Logs the server in effect, not always the one just stored: if the finder gives "a" while the
    // custom server is "x", the session stores "a" and the line says "x".
    log(OSLogType::debug, "Agent: Updated API server to " + currentServer(session));
}

void Application::updateMaintenanceModes(std::shared_ptr<MaintenanceModeCollection> collection) {
    // The collection must not be null. It is logged before it is stored because the move below
    // leaves this pointer empty.
    collaborators_.log(OSLogType::info,
                       "Agent: Updating maintenance modes: " + collection->flags.description());
    // Without a storage the new list is dropped, yet the steps below still run;
    // sendMaintenanceModesToUIAgent then returns by itself.
    if (const auto storage = policyDatabase_->maintenanceModeStorage())
        storage->setMaintenanceModes(std::move(collection));
    sendMaintenanceModesToUIAgent();
    applyMaintenanceModes();
}

void Application::sendMaintenanceModesToUIAgent() {
    const auto storage = policyDatabase_->maintenanceModeStorage();
    if (!storage) return;
    // The time is read once, so all modes are judged at the same instant. Modes not active at that
    // moment are left out, and the result is sent even if none remain.
    const auto now = collaborators_.clock->now();
    const auto active = storage->getMaintenanceModeCollection()->filter(
        [&](const MaintenanceMode& mode) { return mode.isActive(now); });
    communication_->uiAgentCommunication->showMaintenanceModes(active);
}

// The result can be null, and callers have to test it as the methods here do.
std::shared_ptr<MaintenanceModePersistentStorage> Application::maintenanceModeStorage() const {
    return policyDatabase_->maintenanceModeStorage();
}

void Application::handleExpiredMaintenanceModes() {
    const auto storage = policyDatabase_->maintenanceModeStorage();
    if (!storage) return;
    // Cut off from the server no check-in brings a new list: a mode that
    // ended would relax enforcement for ever, and a scheduled one would
    // never take effect.
    if (!storage->hasExpiredMaintenanceModes() && !storage->hasStartedMaintenanceModes()) return;
    // Also reached when a mode has merely started. Ended modes are removed before the apply step,
    // so the cache is cleared only once the stored list is up to date.
    storage->removeExpiredMaintenanceModes();
    applyMaintenanceModes();
}

// Runs after the stored list has changed, whether by a check-in or by the passing of time.
void Application::applyMaintenanceModes() {
    applyElevationMaintenanceMode();
    if (baselineScanActive()) communication_->baselineScannerCommunication->maintenanceModeUpdated();
    const auto client = endpointSecurityEventsClient();
    if (client && client->isRunning()) {
        // Endpoint Security can reuse cached authorization results without asking again, so
        // answers given under the old modes would otherwise outlive them.
        client->endpointSecurityClient().clearCache();
        collaborators_.log(OSLogType::info, "Endpoint Security Events Client: Clearing all cache.");
    }
}

void Application::updateProducts(const std::vector<std::string>& products) {
    collaborators_.log(OSLogType::info, "Agent: Updating products: " + describe(products));
    // Stored before applying, since applyProducts is not handed the list. It is called even when
    // there is no storage. updateOptions follows the same order.
    if (const auto storage = policyDatabase_->productsStorage()) storage->setProducts(Products(products));
    applyProducts();
}

void Application::updateOptions(const std::vector<std::string>& options) {
    collaborators_.log(OSLogType::info, "Agent: Updating options: " + describe(options));
    if (const auto storage = policyDatabase_->optionsStorage()) storage->setOptions(Options(options));
    applyOptions();
}

void Application::applicationPolicyVersionUpdated(int64_t version) {
    auto& session = *collaborators_.session;
    // The version of the set held, not one still being brought in: an
    // increment can only build on what the store really holds.
    const auto previous = session.applicationPolicyVersion();
    session.announcePolicyVersion(SessionStorage::PolicyKind::application, version);
    // A save of application files that never finished left the store
    // incomplete: increments on top of it would keep it so.
    if (collaborators_.settings->applicationsDatabaseSaveCompleted() == false) {
        collaborators_.log(OSLogType::info,
                           "Agent: Looks like Application files storage is corrupted. "
                           "Redownloading application files and versions...");
        redownloadApplicationFiles(version);
        updateConfigurations();
        return;
    }
    collaborators_.log(OSLogType::info, "Agent: Application policy version updated with version " +
                                            std::to_string(version) + ". Updating application policies...");
    // The first argument depends on the version read before the announcement: a previous version
    // of -1 passes true, while 41 held and 42 announced passes false.
    updateApplicationPolicies(previous == -1, 15.0, version);
    updateConfigurations();
}

void Application::storagePolicyVersionUpdated(int64_t version) {
    collaborators_.log(OSLogType::info, "Agent: Storage policy version updated with version " +
                                            std::to_string(version) + ". Updating storage policies...");
    collaborators_.session->announcePolicyVersion(SessionStorage::PolicyKind::storage, version);
    updateStoragePolicies(15.0, version);
}

void Application::networkPolicyVersionUpdated(int64_t version) {
    collaborators_.log(OSLogType::info, "Agent: Network policy version updated with version " +
                                            std::to_string(version) + ". Updating NAC policies...");
    collaborators_.session->announcePolicyVersion(SessionStorage::PolicyKind::network, version);
    updateNetworkPolicies(15.0, version);
    // Unlike a new storage version, a network one also restarts NAC reporting, once
    // updateNetworkPolicies has been called.
    restartNACReporting();
}

void Application::updateExclusions(const std::map<std::string, std::vector<QMExclusion>>& exclusions) {
    collaborators_.log(OSLogType::info, "Agent: Updating exclusions: " + describeValues(exclusions));
    if (const auto storage = policyDatabase_->exclusionsStorage())
        storage->setExclusions(QMExclusionsByPath(exclusions.begin(), exclusions.end()));
    const auto client = endpointSecurityEventsClient();
    if (client && client->isRunning()) {
        // The new exclusions are stored before the reset; the other way round, the client could be
        // reset while the old list was still in the store.
        client->endpointSecurityClient().resetExcludedProcessPaths();
        collaborators_.log(OSLogType::info, "Endpoint Security Events Client: Exclusions reset.");
    }
}

// Actions run in the order received, and a restart drops those after it. For rebuildTags, restart,
// checkForUpdates, the tags rebuild is called, the agent stops and no update check is requested.
void Application::handleServiceActions(const std::vector<QMServiceAction>& actions) {
    const auto& log = collaborators_.log;
    for (const auto& action : actions) {
        switch (action.type) {
            case QMServiceActionType::restart:
                log(OSLogType::info, "Agent: Restarting Agent by service action...");
                // The process ends here: nothing behind the restart runs.
                stopAgent(true);
                return;
            case QMServiceActionType::rebuildAppsDatabase:
                log(OSLogType::info, "Agent: Rebuilding application policy database...");
                redownloadApplicationFiles();
                break;
            case QMServiceActionType::checkForUpdates:
                log(OSLogType::info, "Agent: Requesting UIAgent to check for updates...");
                communication_->uiAgentCommunication->checkForUpdate();
                break;
            case QMServiceActionType::rebuildTags:
                log(OSLogType::info, "Agent: Rebuilding network tags database...");
                rebuildServiceTags();
                break;
            // An unsupported type is only logged, and the loop goes on to the next action.
            default:
                log(OSLogType::debug,
                    "Agent: Unsupported service action received " + std::string(caseName(action.type)));
                break;
        }
    }
}

void Application::checkinFailed() {
    auto& session = *collaborators_.session;
    const auto& finder = session.serverFinder();
    // The failed server is marked before the finder is asked again, so that its next choice can
    // take the failure into account. With a custom server set, that one is marked, and
    // currentServer goes on returning it whatever the session stores below.
    finder->markAsOffline(currentServer(session));
    session.setApiServer(finder->getAPIServer(0));
    collaborators_.log(OSLogType::info, "Agent: Checkin failed, updated server: " + currentServer(session));
}

void Application::startBaselineScan() {
    baselineScan_->start();
}

void Application::stopBaselineScan() {
    baselineScan_->stop();
}

}  // namespace qm
