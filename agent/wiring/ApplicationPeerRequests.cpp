// The work behind the peers' requests: the message objects decode each call,
// hand it here on their connection's queue and reply with the result. Every
// failure becomes a log line and the reply value; none reaches the peer as an
// error.

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/core/AgentCommunication.h"
#include "agent/core/AppCommunication.h"
#include "agent/core/SessionStorage.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/maintenance/BaselineScan.h"
#include "agent/reporting/BlockedStorage.h"
#include "agent/reporting/RealtimeUnifiedAuditReporter.h"
#include "agent/stores/DoNotShowPersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/sync/UpdateManifest.h"
#include "agent/sync/UpdateOffer.h"
#include "agent/sync/UpdateStager.h"
#include "agent/sync/UpdateUtils.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "shared/base/AgentDataRemoval.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/ExecUtils.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LibProc.h"
#include "shared/base/Logger.h"
#include "shared/base/PlistAgentInstaller.h"
#include "shared/base/UserInfoHelper.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/foundation/QMDigest.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/models/ApplicationSettings.h"
#include "shared/models/UIAgentSettings.h"

namespace qm {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kInstalledBundle = installed::applicationBundle;
constexpr std::string_view kMainExecutable = installed::applicationExecutable;
// How long after this agent installed an update it verified the main
// application may still have enforcement paused for it: the UI agent starts
// the new application at once, and its extension's replacement asks then.
constexpr auto kVerifiedUpdateWindow = std::chrono::minutes(5);

// The name of a peer's user: the account directory's one account of that
// id, or else the name the agent's events give it; none when nothing names it.
std::optional<std::string> peerUserName(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) return std::nullopt;
    if (auto name = UserInfoHelper::nameOfUserId(uid)) return name;
    auto name = QMUsernameCache::current()->getUsername(uid);
    if (name && name->empty()) return std::nullopt;
    return name;
}

// The asking peer's user name for a do-not-show change; none, with a line
// saying what was not done, when nothing names the user.
std::optional<std::string> doNotShowUserName(const XPCPeerCredentials& peer, const std::string& undone,
                                             const LogSink& log) {
    auto username = peerUserName(peer.uid);
    if (!username)
        log(OSLogType::error, "Agent: Cannot " + undone + " for PID " + std::to_string(peer.pid) +
                                  ": its user " + std::to_string(peer.uid) + " has no name");
    return username;
}

XPCData dataOf(const std::string& text) {
    return XPCData(text.begin(), text.end());
}
std::string_view textOf(const XPCData& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Moves `replacement` to `installed`, which exists, keeping the old one until
// the new one is in place. Staging may sit on another volume: then the
// bundle is first copied, links as links, beside the installed one.
bool replaceBundle(const fs::path& installed, const fs::path& replacement) {
    std::error_code error;
    const fs::path incoming = installed.string() + ".incoming";
    const fs::path previous = installed.string() + ".previous";
    fs::remove_all(incoming, error);
    fs::remove_all(previous, error);
    fs::rename(replacement, incoming, error);
    if (error == std::errc::cross_device_link) {
        error.clear();
        fs::copy(replacement, incoming, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    }
    if (error) {
        fs::remove_all(incoming, error);
        return false;
    }
    fs::rename(installed, previous, error);
    if (error) {
        fs::remove_all(incoming, error);
        return false;
    }
    fs::rename(incoming, installed, error);
    if (error) {
        fs::rename(previous, installed, error);
        fs::remove_all(incoming, error);
        return false;
    }
    fs::remove_all(previous, error);
    return true;
}

// Every user's settings share the device's settings file, which reads as
// empty as a whole once it is too large: a message holding a value longer
// than any real version, hash or e-mail is refused whole, and so is one from
// a user beyond those whose settings are kept. The reason, or none.
template <class Store>
std::optional<std::string> refusedUserSettings(std::initializer_list<std::string_view> values,
                                               Store&& store) {
    for (const auto value : values)
        if (value.size() > AgentGlobalSettings::kMaximumUserValueBytes)
            return "a value is longer than " + std::to_string(AgentGlobalSettings::kMaximumUserValueBytes) +
                   " bytes";
    if (!store())
        return "the settings of " + std::to_string(AgentGlobalSettings::kMaximumUsers) +
               " users are kept already";
    return std::nullopt;
}

}  // namespace

bool Application::installComponents() {
    const auto& log = collaborators_.log;
    if (!PlistAgentInstaller::install(GlobalConfig::uiAgentPlistSourcePath(),
                                      GlobalConfig::uiAgentPlistPath(), "UIAgent")) {
        log(OSLogType::error, "Agent: Could not install UI Agent. No messages will appear for reports.");
        return false;
    }
    if (!PlistAgentInstaller::install(GlobalConfig::appPlistSourcePath(), GlobalConfig::appPlistPath(),
                                      "Quillmark")) {
        log(OSLogType::error,
            "Agent: Could not install Quillmark Application. Automatic start at login is disabled");
        return false;
    }
    // Any user's application may ask: the plug-in and the PAM module go in
    // only while the device's modules have elevation on.
    const auto productsStorage = policyDatabase_->productsStorage();
    const auto products = productsStorage ? productsStorage->getProducts() : std::nullopt;
    if (!products || !products->elevation) {
        log(OSLogType::info, "Agent: Elevation is not enabled. Auth components are not installed");
        return true;
    }
    if (!elevationControlManager_->installAuthComponents()) {
        log(OSLogType::error, "Agent: Could not install auth components. Elevation not possible");
        return false;
    }
    return true;
}

bool Application::isSilentUninstallAllowed() {
    return collaborators_.session->isSilentUninstallAllowed();
}

std::optional<std::string> Application::refusalOf(const PeerRequestRule& rule,
                                                  const XPCPeerCredentials& peer) {
    using A = PeerRequestAllowance;
    if (rule.allowance == A::appLinkHolder || rule.allowance == A::uiAgentLinkHolder) {
        const bool app = rule.allowance == A::appLinkHolder;
        const auto holder = app ? communication_->appLinkPeer() : communication_->uiAgentLinkPeer();
        if (peer.uid == 0 || !holder || holder->uid == peer.uid) return std::nullopt;
        return app ? "the live audit runs for another user's application"
                   : "the UI agent at the link is another user's";
    }
    if (rule.requestClass == PeerRequestClass::deviceRead) {
        if (rule.allowance == A::ownShare || isRootOrAdministrator(peer)) return std::nullopt;
        return "it is neither root nor an administrator's, and the request has no share of one user";
    }
    if (rule.requestClass != PeerRequestClass::deviceChange) return std::nullopt;
    // Whoever asks, the agent installs only a bundle it verified itself.
    if (rule.allowance == A::verifiedUpdate) return std::nullopt;
    if (rule.allowance == A::duringVerifiedUpdate) {
        if (verifiedUpdateBeingInstalled()) return std::nullopt;
        return "no update this agent verified is being installed";
    }
    if (peer.uid == 0) return std::nullopt;
    std::string why = "it is not root";
    if (rule.allowance == A::silentUninstall) {
        if (collaborators_.session->isSilentUninstallAllowed()) return std::nullopt;
        why += ", the server does not allow a silent uninstall";
    }
    if (rule.allowance == A::firstRegistration) {
        const bool registered = !collaborators_.session->computerRegisterInfo().isBroken();
        if (!registered && communication_->isConsoleUsersPeer(peer)) return std::nullopt;
        why += registered ? ", the agent holds a registration already" : ", it is not the console user's";
    }
    // The administrator right this very process obtained from the
    // authorization engine, still within the right's timeout: the peer's word
    // counts for nothing, and neither does an administrator's authentication
    // for some other process of the user (or another user's, typed into its
    // dialog), nor for a process that had the peer's pid before it.
    if (peer.process().known() && collaborators_.keptAuthorization) {
        const auto kept = collaborators_.keptAuthorization(std::string(PeerRequestRules::administratorRight),
                                                           peer.process());
        if (kept && kept->count() > 0) return std::nullopt;
    }
    return why + ", and the authorization engine keeps no \"" +
           std::string(PeerRequestRules::administratorRight) + "\" grant for it";
}

bool Application::isRootOrAdministrator(const XPCPeerCredentials& peer) {
    if (peer.uid == 0) return true;
    return peer.uid != static_cast<uid_t>(-1) && UserInfoHelper::isAdminUserId(peer.uid);
}

bool Application::verifiedUpdateBeingInstalled() {
    const std::lock_guard lock(verifiedUpdateMutex_);
    return verifiedUpdateDueLocked();
}

bool Application::verifiedUpdateDueLocked() const {
    return verifiedUpdateInstalledAt_ &&
           collaborators_.clock->uptimeNanoseconds() - *verifiedUpdateInstalledAt_ <
               static_cast<std::uint64_t>(std::chrono::nanoseconds(kVerifiedUpdateWindow).count());
}

void Application::prepareUninstallProcess(bool enableElevationForSilentUninstall) {
    const auto& log = collaborators_.log;
    log(OSLogType::info, "Agent: Preparing Uninstall process");
    // A silent uninstall answers the uninstaller's administrator prompts
    // through the plug-in with the product account.
    if (enableElevationForSilentUninstall) {
        elevationControlManager_->createProductUserIfNeeded();
        if (elevationControlManager_->routeRightsForUninstall()) {
            const std::lock_guard lock(unfinishedStopMutex_);
            rightsRoutedForUninstall_ = true;
        }
    }
    try {
        ExecUtils::launch(systemPath(GlobalConfig::uninstallerPath()), {});
    } catch (const std::exception& error) {
        log(OSLogType::error,
            std::string("Agent: Failed to prepare Uninstaller process error: ") + error.what());
    }
}

void Application::stopForUninstall(const XPCPeerCredentials& asker) {
    stopKeepingAsker(false, asker.process());
}

void Application::uninstallFailed(const XPCPeerCredentials& asker) {
    const auto& log = collaborators_.log;
    std::uint64_t stop = 0;
    {
        const std::lock_guard lock(unfinishedStopMutex_);
        // Anyone else's word would cut short an uninstall or update still
        // under way; theirs waits for the bound like any unfinished stop.
        const bool asked =
            uninstallStopAsker_ && (asker.uid == 0 || asker.process().sameProcess(*uninstallStopAsker_));
        if (!keptProcessStopHolds_ || !asked) {
            log(OSLogType::error, "Agent: Ignored the failed uninstall reported by PID " +
                                      std::to_string(asker.pid) +
                                      ": the agent is not stopped for an uninstall that process asked for");
            return;
        }
        stop = keptProcessStops_;
    }
    // The uninstaller this uninstall had the agent start waits past the
    // agent's own bound for it to end and then removes the rest of the
    // product: an agent that ended within that wait for another reason (a
    // restart its server asks for) would come back to a half-removed product. Root's process of
    // the installed program alone: a user may run the file too.
    const auto processes = currentProcessInfoSource();
    for (const pid_t pid : LibProc::getPidsByExecutablePath(systemPath(GlobalConfig::uninstallerPath()))) {
        if (processes->effectiveUid(pid) != std::optional<uid_t>(0)) continue;
        log(OSLogType::info,
            "Agent: Ending the uninstaller of the failed uninstall, PID " + std::to_string(pid));
        collaborators_.killProcess(pid);
    }
    DispatchQueue::global().async([self = shared_from_this(), stop] {
        self->resumeUnfinishedStop(stop, "The uninstall failed after Quillmark Agent had stopped for it.");
    });
}

void Application::cleanUpForUninstall() {
    // The stores, settings and registration are what the agent enforces
    // from, before any check-in, should the uninstall fail from here on: the
    // uninstaller removes them once the agent has ended for good.
    if (AgentDataRemoval::request()) {
        collaborators_.log(OSLogType::info, "Agent: The agent's data is removed with the product");
    } else {
        collaborators_.log(OSLogType::error,
                           "Agent: Cannot ask for the agent's data to be removed with the "
                           "product: it stays after the uninstall");
    }
}

void Application::resetBlockedItemsHistory(const XPCPeerCredentials& asker) {
    const auto doNotShow = policyDatabase_->doNotShowStorage();
    const auto blocked = policyDatabase_->blockedStorage();
    if (!refusalOf({"resetBlockedItemsHistoryWithReply:", PeerRequestClass::deviceChange}, asker)) {
        if (doNotShow) doNotShow->removeAll();
        if (blocked) blocked->removeAll();
    } else {
        // His own share: the items and entries of his executions, as he
        // lists them; a user the agent cannot name has none.
        const auto username = doNotShowUserName(asker, "reset the blocked items history", collaborators_.log);
        if (!username) return;
        std::set<std::string> paths;
        if (doNotShow)
            for (const auto& entry : doNotShow->doNotShowFiles())
                if (entry.username == *username) paths.insert(entry.path);
        if (blocked)
            for (const auto& item : blocked->getBlockedFiles())
                if (item.username() == *username) paths.insert(item.fullPath());
        for (const auto& path : paths) policyDatabase_->removeDoNotShow(path, *username);
    }
    // Blocked executions are judged and reported again.
    if (const auto client = endpointSecurityEventsClient()) client->clearAllCache(false);
}

std::vector<XPCData> Application::blockedFilesList(const XPCPeerCredentials& reader) {
    const auto blocked = policyDatabase_->blockedStorage();
    const auto items = blocked ? blocked->getBlockedFiles() : std::vector<NotificationFileInfo>{};
    const auto& log = collaborators_.log;
    log(OSLogType::debug, "Agent: Got blocked files list");
    // A standard user's share: the items of his own executions.
    const bool everyUser = isRootOrAdministrator(reader);
    const auto readerName = everyUser ? std::nullopt : peerUserName(reader.uid);
    std::vector<XPCData> encoded;
    encoded.reserve(items.size());
    for (const auto& item : items) {
        if (!everyUser && (!readerName || item.username() != *readerName)) continue;
        try {
            encoded.push_back(dataOf(item.toJSON().dump()));
        } catch (const std::exception& error) {
            log(OSLogType::error, std::string("Agent: cannot encode blocked file ") + error.what());
        }
    }
    return encoded;
}

void Application::rapidCheckin() {
    DispatchQueue::main().async(
        Logger::carryingThreadLogger([reporter = checkinReporter_] { reporter->startRapidCheckin(); }));
}

bool Application::saveSystemLogs() {
    // A second request while the collector runs is refused at once: the
    // application that asked hears so now rather than after the first ends.
    if (savingSystemLogs_.exchange(true)) {
        collaborators_.log(OSLogType::error,
                           "Agent: Error collecting logs. System Logs are being saved already");
        return false;
    }
    DispatchQueue::global().async([self = shared_from_this()] {
        const auto& log = self->collaborators_.log;
        const auto& app = self->communication_->appCommunication;
        log(OSLogType::info, "Agent: Start saving System Logs...");
        bool exitedCleanly = false;
        try {
            exitedCleanly = ExecUtils::run(systemPath(GlobalConfig::logCollectorPath()), {}, true);
            self->savingSystemLogs_.store(false);
        } catch (const std::exception& error) {
            self->savingSystemLogs_.store(false);
            log(OSLogType::error, std::string("Agent: Error collecting logs. ") + error.what());
            app->systemInfoLogsSaved(false);
            return;
        }
        if (exitedCleanly) {
            app->systemInfoLogsSaved(true);
            log(OSLogType::info, "Agent: System Logs succesfully saved...");
            return;
        }
        log(OSLogType::error, "Agent: Error collecting logs. Application terminated with bad status code");
        app->systemInfoLogsSaved(false);
    });
    return true;
}

bool Application::stopForUpdate(const XPCPeerCredentials& asker) {
    const auto& log = collaborators_.log;
    // Only the installed main application's own processes, and only those of
    // the asking user: a user's program that merely shares its name, or
    // another user's application, is not the agent's to end.
    const std::string mainExecutable = systemPath(kMainExecutable);
    const auto source = currentProcessInfoSource();
    std::vector<pid_t> pids;
    for (const pid_t pid : LibProc::getPidsByExecutablePath(mainExecutable))
        if (source->effectiveUid(pid) == asker.uid) pids.push_back(pid);
    if (pids.empty()) {
        log(OSLogType::error, "Agent: Stop for update failed. Unable to get Quillmark application pids");
        return false;
    }
    {
        // One pause per update: a second request for the same update finds
        // it taken.
        const std::lock_guard lock(verifiedUpdateMutex_);
        const bool due = verifiedUpdateDueLocked();
        verifiedUpdateInstalledAt_.reset();
        if (!due) {
            log(OSLogType::error,
                "Agent: Stop for update failed. No update this agent verified is being installed");
            return false;
        }
    }
    const ProcessIdentity app = asker.process();
    for (const pid_t pid : pids)
        if (pid != app.pid) collaborators_.killProcess(pid);
    const bool scanWasActive = baselineScanActive();
    baselineScan_->stop();
    if (const auto client = endpointSecurityEventsClient()) client->stop();

    DispatchQueue::global().async([self = shared_from_this(), app, mainExecutable, scanWasActive] {
        const auto& c = self->collaborators_;
        const auto deadline = c.clock->uptimeNanoseconds() + std::chrono::nanoseconds(10s).count();
        const auto pastDeadline = [&] { return c.clock->uptimeNanoseconds() >= deadline; };
        const auto processes = currentProcessInfoSource();
        // The asking application itself, not whatever has its pid once it
        // ended: another user's copy started there would hold enforcement
        // off. Its identity is read after its path, so that the path was
        // still its own.
        const auto appRuns = [&] {
            return processes->pidPath(app.pid) == mainExecutable && app.stillRuns(*processes);
        };
        while (!pastDeadline() && appRuns()) c.sleep(500ms);
        c.log(OSLogType::error,
              std::string("Agent: Stop for update failed. Quillmark app has been closed. Timeout: ") +
                  (pastDeadline() ? "true" : "false") + ". Restarting Quillmark Agent");
        // A stop that came meanwhile (the first form of the update request
        // stops the agent) is final: monitoring stays stopped. The stop
        // passes through this lock after setting its flag, so it either is
        // seen here or stops what this starts.
        const std::lock_guard starting(self->startingMutex_);
        if (self->applicationStatus_.forceStop->load()) return;
        if (const auto client = self->endpointSecurityEventsClient()) {
            try {
                client->start();
            } catch (const std::exception& error) {
                c.log(OSLogType::error, std::string("Agent: Error starting Endpoint Security Extension. ") +
                                            error.what() + " Exiting...");
                self->exitProcess(1);
                return;
            }
        }
        if (scanWasActive) self->baselineScan_->start();
    });
    return true;
}

RealtimeAuditAudience Application::realtimeAuditAudience(const XPCPeerCredentials& peer) {
    if (isRootOrAdministrator(peer)) return {};
    return {false, peerUserName(peer.uid)};
}

void Application::startRealtimeUnifiedAudit() {
    realtimeUnifiedAuditReporter_->start();
}

void Application::stopRealtimeUnifiedAudit() {
    DispatchQueue::main().async(
        Logger::carryingThreadLogger([reporter = realtimeUnifiedAuditReporter_] { reporter->stop(); }));
}

void Application::saveApplicationSettings(const XPCData& settings, const XPCPeerCredentials& sender) {
    try {
        const auto decoded = decodeWithFullErrorDescription<ApplicationSettings>(textOf(settings));
        auto& store = *collaborators_.settings;
        const auto refused =
            refusedUserSettings({decoded.lastKnownUIAgentVersion, decoded.lastKnownUIAgentBuild}, [&] {
                return store.setLastKnownUIAgentVersion(sender.uid, decoded.lastKnownUIAgentVersion) &&
                       store.setLastKnownUIAgentBuild(sender.uid, decoded.lastKnownUIAgentBuild);
            });
        if (refused)
            communication_->refusals()->error(sender.uid, "Agent: Refused Application settings of uid " +
                                                              std::to_string(sender.uid) + ": " + *refused);
    } catch (const std::exception& error) {
        communication_->refusals()->error(
            sender.uid, std::string("Agent: Error decoding Application settings. ") + error.what());
    }
}

std::optional<XPCData> Application::loadApplicationSettings(const XPCPeerCredentials& asker) {
    const ApplicationSettings settings{
        collaborators_.settings->lastKnownUIAgentVersion(asker.uid).value_or(""),
        collaborators_.settings->lastKnownUIAgentBuild(asker.uid).value_or("")};
    try {
        return dataOf(settings.toJSON().dump());
    } catch (const std::exception& error) {
        collaborators_.log(OSLogType::error,
                           std::string("Agent: Error encoding Application settings. ") + error.what());
        return std::nullopt;
    }
}

void Application::saveUIAgentSettings(const XPCData& settings, const XPCPeerCredentials& sender) {
    try {
        const auto decoded = decodeWithFullErrorDescription<UIAgentSettings>(textOf(settings));
        auto& store = *collaborators_.settings;
        const auto refused = refusedUserSettings({decoded.requestEmail, decoded.updateHash}, [&] {
            return store.setRequestEmail(sender.uid, decoded.requestEmail) &&
                   store.setUpdateHash(sender.uid, decoded.updateHash);
        });
        if (refused)
            communication_->refusals()->error(sender.uid, "Agent: Refused UI Agent settings of uid " +
                                                              std::to_string(sender.uid) + ": " + *refused);
    } catch (const std::exception& error) {
        communication_->refusals()->error(
            sender.uid, std::string("Agent: Error decoding UI Agent settings. ") + error.what());
    }
}

ApplicationUpdateOutcome Application::updateApplication(const std::string& updateFilePath,
                                                        const XPCPeerCredentials& requester) {
    using Outcome = ApplicationUpdateOutcome;
    // Any user's program may hand over again and again: its refusals count in
    // the user's share of the agent's refusal lines.
    const auto refused = [&](const std::string& reason) {
        communication_->refusals()->error(requester.uid, "Agent: Update refused. " + reason);
        return Outcome::failed;
    };
    {
        const std::lock_guard lock(handOversMutex_);
        if (!usersHandingOver_.insert(requester.uid).second)
            return refused("a hand-over of uid " + std::to_string(requester.uid) + " is still running");
    }
    struct HandOverEnd {
        Application& application;
        uid_t uid;
        ~HandOverEnd() {
            const std::lock_guard lock(application.handOversMutex_);
            application.usersHandingOver_.erase(uid);
        }
    } const handOverEnd{*this, requester.uid};
    // The path comes from a user's program, and so does the word that an
    // update is due: the agent asks the server itself which archive it
    // offers this computer now (one request per hand-over), and installs
    // only its own copy of that archive, checked against the product's
    // signed manifest and the installed application's team. The server may
    // offer an older version as well as a newer one.
    const std::string installed = systemPath(kInstalledBundle);
    const auto lastCheckin = checkinReporter_->cachedCheckinResponse();
    const std::string updatePath = lastCheckin ? lastCheckin->updatePath.value_or("") : "";
    std::optional<StagedUpdate> staged;
    try {
        const std::string offered = UpdateOffer().offeredArchiveHash(
            collaborators_.session->computerRegisterInfo().computerId, updatePath);
        std::optional<std::uint64_t> offeredSize;
        {
            const std::lock_guard lock(handOversMutex_);
            if (offeredArchiveSize_ && sameSha256Hex(offeredArchiveSize_->first, offered))
                offeredSize = offeredArchiveSize_->second;
        }
        staged.emplace(UpdateStager().stageOffered(updateFilePath, offered, installed, offeredSize));
        const std::lock_guard lock(handOversMutex_);
        offeredArchiveSize_.emplace(offered, staged->archiveSize().value_or(0));
    } catch (const UpdateVerificationError& error) {
        return refused(error.what());
    }
    const std::lock_guard handOver(updateHandOverMutex_);
    const auto attrs = UpdateUtils::getFileAttrs(installed);
    const auto permissions = UpdateUtils::getFileAttrsRecursively(installed);
    if (!attrs || !permissions) return Outcome::failed;
    // Judged against what is installed now, not when this copy was staged:
    // another user's hand-over of the same version may have gone first.
    const bool changed = staged->changesVersionOf(installed);
    if (!replaceBundle(installed, staged->bundlePath())) return Outcome::failed;
    // Another verified version is in place: its application may now have
    // enforcement paused while the agent's extension is replaced. The
    // installed version again opens no pause, or anyone could pause
    // enforcement as often as he liked by naming the installed bundle.
    if (changed) {
        const std::lock_guard lock(verifiedUpdateMutex_);
        verifiedUpdateInstalledAt_ = collaborators_.clock->uptimeNanoseconds();
    }
    if (!UpdateUtils::setFileAttrs(*attrs, installed) ||
        !UpdateUtils::setFileAttrsRecursively(installed, attrs->ownerAccountName,
                                              attrs->groupOwnerAccountName, *permissions))
        return Outcome::failed;
    return changed ? Outcome::installed : Outcome::reinstalled;
}

double Application::currentRefreshInterval() {
    return checkinReporter_->currentRefreshInterval();
}

void Application::addDoNotShow(const std::string& path, const XPCPeerCredentials& peer,
                               QMPolicyActionId actionId, QMEventActionType actionType,
                               const std::string& processPath) {
    const auto doNotShow = policyDatabase_->doNotShowStorage();
    if (!doNotShow) return;
    // The user is the peer's own: one user never silences another's notices.
    if (const auto username = doNotShowUserName(peer, "add a do not show entry", collaborators_.log))
        doNotShow->add(path, *username, actionId, actionType, processPath);
}

void Application::removeDoNotShow(const std::string& filePath, const XPCPeerCredentials& peer) {
    // A user's own entries and items: another user's notices and the
    // device's history of the path are not his to clear.
    if (peer.uid == 0) return policyDatabase_->removeDoNotShow(filePath);
    if (const auto username = doNotShowUserName(peer, "remove the do not show entries", collaborators_.log))
        policyDatabase_->removeDoNotShow(filePath, *username);
}

AuthorizationStatus Application::checkPluginPolicy(const std::string& username,
                                                   const std::string& processPath, pid_t pid) {
    return elevationControlManager_->checkPluginPolicy(username, processPath, pid);
}

AuthorizationStatus Application::checkModulePolicy(const std::string& username, bool isSudo) {
    return elevationControlManager_->checkModulePolicy(username, isSudo);
}

std::optional<std::string> Application::qmAdminPassword() {
    return collaborators_.session->qmAdminPassword();
}

std::pair<std::string, std::optional<std::string>> Application::getAdminCredentials() {
    collaborators_.log(OSLogType::debug, "Agent: getting admin's credentials");
    return {"Quillmark", collaborators_.session->qmAdminPassword()};
}

void Application::scanCompleted() {
    baselineScan_->scanCompleted();
    try {
        certificateAndHashCache_->loadBaselineCache();
    } catch (const std::exception& error) {
        collaborators_.log(OSLogType::error,
                           std::string("Agent: Error readin baseline database. ") + error.what());
    }
}

}  // namespace qm
