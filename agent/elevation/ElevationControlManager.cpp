#include "agent/elevation/ElevationControlManager.h"

#include <algorithm>
#include <utility>

#include "agent/application-control/ApplicationPolicyInternalStorage.h"
#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/HashUtils.h"
#include "agent/application-control/PolicyApplicationInfo.h"
#include "agent/application-control/PolicyDecision.h"
#include "agent/core/AgentGlobalSettings.h"
#include "agent/core/SessionStorage.h"
#include "agent/elevation/KeychainManager.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/stores/FileInstallStorage.h"
#include "agent/stores/MaintenanceModePersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/root/SystemPath.h"
#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/models/MaintenanceMode.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

namespace {

const char* const logPrefix = "ElevationControlManager: ";

const char* boolText(bool value) {
    return value ? "true" : "false";
}

ElevationControlManager::Collaborators withDefaults(ElevationControlManager::Collaborators c) {
    if (!c.fileInstalls) c.fileInstalls = FileInstallStorage::shared();
    if (!c.session) c.session = SessionStorage::shared();
    if (!c.settings) c.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
    if (!c.keychain) c.keychain = KeychainManager::shared();
    if (!c.clock) c.clock = currentClock();
    if (!c.log) c.log = systemLogSink();
    return c;
}

}  // namespace

ElevationControlManager::ElevationControlManager(Collaborators collaborators)
    : c_(withDefaults(std::move(collaborators))),
      timeFormatter_(c_.clock),
      eventQueue_("com.quillmark.app.agent.elevation.events", DispatchQueue::Kind::concurrent),
      authManager_(c_.authManager ? c_.authManager : std::make_shared<AuthManager>()) {
    // Sudo is judged by these two digests for as long as the agent runs.
    // One read pass gives both; a file that cannot be opened has neither.
    const std::string sudo = systemPath(sudoPath);
    try {
        int64_t size = 0;
        try {
            size = QMFileHelper::sizeForFile(sudo);
        } catch (const std::exception&) {
        }
        auto hashes = HashUtils::md5AndSha256(sudo, size);
        sudoMD5Hash_ = std::move(hashes.md5);
        sudoSha256Hash_ = std::move(hashes.sha256);
    } catch (const std::exception& error) {
        c_.log(OSLogType::error, std::string(logPrefix) + "Cannot get SHA256 for 'sudo'. " + error.what());
    }
}

ElevationControlManager::~ElevationControlManager() = default;

void ElevationControlManager::setDelegate(std::weak_ptr<ElevationControlManagerDelegate> delegate) {
    delegate_->setWrappedValue(std::move(delegate));
}

AuthorizationStatus ElevationControlManager::authorizationStatus() const {
    std::lock_guard lock(answerLock_);
    return authorizationStatus_.status;
}

AuthorizationStatus ElevationControlManager::heldAnswerFor(const std::string& username) const {
    return equalsCaseInsensitive(authorizationStatus_.username, username) ? authorizationStatus_.status
                                                                          : AuthorizationStatus::ignored;
}

AuthorizationStatus ElevationControlManager::checkPluginPolicy(const std::string& username,
                                                               const std::string& processPath, pid_t pid) {
    const auto decided = checkElevationPolicy(processPath, pid, username);
    {
        std::lock_guard lock(answerLock_);
        authorizationStatus_ = PluginAnswer{decided, username};
    }
    // Read back: a PAM module that took the answer meanwhile leaves nothing,
    // and another user's answer is not this user's. Another prompt of the
    // same user may have stored its own "allowed" meanwhile; that grant is
    // its program's, never this one's.
    AuthorizationStatus status;
    {
        std::lock_guard lock(answerLock_);
        status = heldAnswerFor(username);
    }
    if (status == AuthorizationStatus::allowed && decided != AuthorizationStatus::allowed) status = decided;
    c_.log(OSLogType::debug, std::string(logPrefix) + "Checking plugin policy for " + username +
                                 " and process " + processPath + ". Authorization status " +
                                 std::string(caseName(status)));
    return status;
}

AuthorizationStatus ElevationControlManager::checkModulePolicy(const std::string& username, bool isSudo) {
    c_.log(OSLogType::debug, std::string(logPrefix) + "Checking module policy for " + username +
                                 ". Is sudo: " + boolText(isSudo));
    if (isSudo) return decide(sudoPath, systemPath(sudoPath), -1, username);
    // Read and reset in one step: of two PAM requests racing for the one
    // answer the plug-in left, only one can take it, and a request for
    // another user takes nothing.
    std::lock_guard lock(answerLock_);
    const AuthorizationStatus status = heldAnswerFor(username);
    if (status != AuthorizationStatus::ignored) authorizationStatus_ = PluginAnswer{};
    return status;
}

AuthorizationStatus ElevationControlManager::checkElevationPolicy(const std::string& processPath, pid_t pid,
                                                                  const std::string& username) {
    return decide(processPath, processPath, pid, username);
}

std::optional<MaintenanceMode> ElevationControlManager::storedElevationMode() const {
    const auto storage = c_.policyDatabase ? c_.policyDatabase->maintenanceModeStorage() : nullptr;
    if (!storage) return std::nullopt;
    return storage->getMaintenanceMode(QMMaintenanceType::elevation);
}

bool ElevationControlManager::isUserInElevationMode(const std::string& username) const {
    const auto mode = storedElevationMode();
    if (!mode) return false;
    if (mode->users.empty()) return true;
    for (const auto& user : mode->users)
        if (equalsCaseInsensitive(user, username)) return true;
    return false;
}

// The requester's program is judged by the path it was asked about; only
// sudo, a fixed system program, is read from where the system root puts it.
AuthorizationStatus ElevationControlManager::decide(const std::string& processPath,
                                                    const std::string& readPath, pid_t pid,
                                                    const std::string& username) {
    auto event = std::make_shared<QMProcessEvent>(ProcessInfoUtils::getProcessEvent(
        readPath, timeFormatter_.getUTCNowTime(), pid, username, QMEventActionType::elevate));
    const std::string filePath = event->path();
    if (readPath != processPath) event->setPath(processPath);

    const auto md5 = HashUtils::md5(filePath, event->fileSize());
    event->setExecutableHashInfo(c_.certificateAndHashCache->getExecutableHashInfo(
        filePath, event->fileSize(), std::nullopt,
        md5 ? std::optional(MD5Hash::fromHexStrWithoutSizeCheck(*md5)) : std::nullopt));

    const auto& sha256 = event->executableHashInfo().sha256Hash;
    event->setInstalledBy(c_.fileInstalls->getInstalledBy(event->path(), sha256 ? *sha256 : SHA256Hash()));

    const PolicyApplicationInfo info = PolicyApplicationInfo::of(*event);
    const auto& policies = *c_.applicationPolicies;
    PolicyDecision decision = policies.readPolicies([&] { return policies.getPolicyDecision(info, true); });

    bool denied = false;
    bool allowedByPolicy = false;
    switch (decision.policyActionId) {
        case QMPolicyActionId::deny:
        case QMPolicyActionId::denyWithRequest:
            denied = true;
            break;
        case QMPolicyActionId::permit:
        case QMPolicyActionId::pinFolded:
            allowedByPolicy = decision.elevationStatus == QMElevationStatus::allowElevation ||
                              decision.elevationStatus == QMElevationStatus::elevateSilently;
            break;
        default:
            break;
    }
    const bool showNotification = decision.elevationStatus != QMElevationStatus::elevateSilently;

    // The flag first: while no elevation mode is in force the maintenance
    // store is not asked at all.
    bool elevatedByMode = false;
    if (isElevateAlwaysEnabled.load()) {
        if (const auto mode = storedElevationMode()) {
            const bool coversUser =
                mode->users.empty() || std::ranges::any_of(mode->users, [&](const std::string& user) {
                    return equalsCaseInsensitive(user, username);
                });
            if (coversUser) {
                elevatedByMode = true;
                event->setMaintenanceId(mode->maintenanceId);
            }
        }
    }

    AuthorizationStatus status;
    if (elevatedByMode) {
        c_.log(OSLogType::info,
               std::string(logPrefix) + "Process " + event->path() + " has been elevated by Elevation Mode");
        status = AuthorizationStatus::allowed;
    } else if (allowedByPolicy && !denied) {
        c_.log(OSLogType::info, std::string(logPrefix) + "Process " + event->path() +
                                    " has been elevated. Policy name: " + decision.name);
        status = AuthorizationStatus::allowed;
    } else {
        status = denied ? AuthorizationStatus::denied : AuthorizationStatus::ignored;
    }
    c_.log(OSLogType::debug, std::string(logPrefix) + "Elevation for process " + processPath + " is " +
                                 std::string(caseName(decision.policyActionId)) + ", show notification is " +
                                 boolText(showNotification) + ", status " + std::string(caseName(status)) +
                                 ". Policy name \"" + decision.name + "\"");

    eventQueue_.async([delegate = delegate_, event = std::move(event), decision = std::move(decision),
                       elevatedByMode, denied, allowedByPolicy, showNotification] {
        reportElevation(*delegate, *event, decision, elevatedByMode, denied, allowedByPolicy,
                        showNotification);
    });
    return status;
}

void ElevationControlManager::reportElevation(const DelegateCell& delegateCell, QMProcessEvent& event,
                                              const PolicyDecision& decision, bool elevatedByMode,
                                              bool denied, bool allowedByPolicy, bool showNotification) {
    event.setApplicationAccessId(decision.policyId);
    event.setPolicyName(decision.name);
    event.setApplicationName(decision.applicationName);
    event.setElevationStatus(decision.elevationStatus);
    event.setActionId(elevatedByMode ? QMPolicyActionId::permit
                      : denied       ? QMPolicyActionId::none
                                     : decision.policyActionId);
    const NotificationFileInfo info(event);

    if (allowedByPolicy || elevatedByMode) {
        if (showNotification)
            if (const auto delegate = delegateCell.wrappedValue().lock())
                delegate->notifyApplicationElevated(info);
    } else if (const auto delegate = delegateCell.wrappedValue().lock()) {
        delegate->requestElevation(info);
    }

    if (isDenied(decision.policyActionId)) event.setActionId(QMPolicyActionId::none);
    if (const auto delegate = delegateCell.wrappedValue().lock()) delegate->addRealtimeAuditEvent(event);
    if (decision.reportPolicyAudit)
        if (const auto delegate = delegateCell.wrappedValue().lock()) delegate->reportEvent(event);
}

}  // namespace qm
