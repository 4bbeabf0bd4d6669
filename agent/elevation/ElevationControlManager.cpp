/*
 * Decides whether a user may elevate a process, by weighing the application policies against a
 * stored elevation mode. Plug-in requests go through checkPluginPolicy, which decides and leaves
 * the answer in answers_ under answerLock_; a later module request for the same user takes that
 * answer, while sudo is decided on the spot. Both routes end in decide, which builds a process
 * event, picks the status and returns it without waiting for the report. Notifications and audit
 * events follow on eventQueue_, through a delegate cell shared with the queued blocks.
 */
#include "agent/elevation/ElevationControlManager.h"

#include <algorithm>
#include <utility>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/core/SessionStorage.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/root/SystemPath.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/models/MaintenanceMode.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/policy/PolicyApplicationInfo.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/FileInstallStorage.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"

namespace qm {

namespace {

const char* const logPrefix = "ElevationControlManager: ";

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Fills the collaborators that have a shared or system default. certificateAndHashCache and
// applicationPolicies get none and decide dereferences them unchecked, so the caller must supply
// both; policyDatabase may stay null, which reads as no elevation mode.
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

// timeFormatter_ and authManager_ are built from c_, so c_ has to stay declared before them in the
// class: members are initialized in declaration order, not in the order of this list.
ElevationControlManager::ElevationControlManager(Collaborators collaborators)
    : c_(withDefaults(std::move(collaborators))),
      timeFormatter_(c_.clock),
      eventQueue_("com.quillmark.app.agent.elevation.events", DispatchQueue::Kind::concurrent),
      authManager_(c_.authManager ? c_.authManager : std::make_shared<AuthManager>()) {
    // Sudo is judged by these two digests for as long as the agent runs.
    // One read pass gives both; a file that cannot be opened has neither.
    const std::string sudo = systemPath(sudoPath);
    // A failure here is logged and construction goes on, leaving both digests as they were
    // default-initialized.
    try {
        int64_t size = 0;
        // A size that cannot be read is not fatal: size stays 0 and hashing is still tried, so the
        // outer handler reports the failure if that fails too.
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

// Held weakly, so the manager does not keep its delegate alive. The cell is read when a queued
// report runs, so reports still waiting go to the delegate set last.
void ElevationControlManager::setDelegate(std::weak_ptr<ElevationControlManagerDelegate> delegate) {
    delegate_->setWrappedValue(std::move(delegate));
}

// Peeks at the newest unexpired answer of any user and takes nothing, so a module request can
// still collect it afterwards. With no live answer the status is ignored.
AuthorizationStatus ElevationControlManager::authorizationStatus() const {
    std::lock_guard lock(answerLock_);
    const auto now = c_.clock->uptimeNanoseconds();
    // Answers are appended as they are stored, so walking backwards meets the newest first.
    // Expired entries are skipped rather than erased, as this method is const.
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
        if (now - it->storedAt < static_cast<std::uint64_t>(std::chrono::nanoseconds(answerLifetime).count()))
            return it->status;
    return AuthorizationStatus::ignored;
}

// Takes no lock itself: both callers already hold answerLock_.
void ElevationControlManager::dropExpiredAnswers() {
    const auto now = c_.clock->uptimeNanoseconds();
    const auto lifetime = static_cast<std::uint64_t>(std::chrono::nanoseconds(answerLifetime).count());
    // An answer exactly as old as the lifetime counts as expired, the same boundary
    // authorizationStatus uses.
    std::erase_if(answers_, [&](const PluginAnswer& answer) { return now - answer.storedAt >= lifetime; });
}

AuthorizationStatus ElevationControlManager::checkPluginPolicy(const std::string& username,
                                                               const std::string& processPath, pid_t pid) {
    // Decided before answerLock_ is taken, so hashing the file and reading the policies do not
    // hold up module requests waiting for an answer.
    const auto decided = checkElevationPolicy(processPath, pid, username);
    // Process id and user together identify a request: pid 50 asking for "Ann" and again for "ann"
    // has one answer, while pid 51 asking for "ann" has its own.
    const auto sameRequest = [&](const PluginAnswer& answer) {
        return answer.requester == pid && equalsCaseInsensitive(answer.username, username);
    };
    {
        std::lock_guard lock(answerLock_);
        dropExpiredAnswers();
        // A process that asks again replaces its own answer, never another's.
        std::erase_if(answers_, sameRequest);
        // The lifetime starts when the answer is stored, not when the request came in, so a slow
        // decision does not shorten the time the module has to collect it.
        answers_.push_back(PluginAnswer{decided, username, pid, c_.clock->uptimeNanoseconds()});
    }
    // Read back: a PAM request that took the answer meanwhile leaves nothing.
    // The same process may have stored another answer meanwhile; a grant is
    // still only ever this decision's.
    AuthorizationStatus status = AuthorizationStatus::ignored;
    {
        std::lock_guard lock(answerLock_);
        const auto held = std::find_if(answers_.begin(), answers_.end(), sameRequest);
        if (held != answers_.end()) status = held->status;
    }
    // If this call decided denied and a parallel call of the same process stored allowed, denied
    // is returned. The other way round, the stored denied stands, so a mix never ends in a grant.
    if (status == AuthorizationStatus::allowed && decided != AuthorizationStatus::allowed) status = decided;
    c_.log(OSLogType::debug, std::string(logPrefix) + "Checking plugin policy for " + username +
                                 " and process " + processPath + ". Authorization status " +
                                 std::string(caseName(status)));
    return status;
}

AuthorizationStatus ElevationControlManager::checkModulePolicy(const std::string& username, bool isSudo) {
    c_.log(OSLogType::debug, std::string(logPrefix) + "Checking module policy for " + username +
                                 ". Is sudo: " + boolText(isSudo));
    // Sudo uses no stored answer. The request carries no process id, hence -1, and policies see
    // sudoPath while the file is read from its place under the system root.
    if (isSudo) return decide(sudoPath, systemPath(sudoPath), -1, username);
    // Read and take in one step: of two PAM requests racing for the one
    // answer the plug-in left, only one can take it, and a request for
    // another user takes nothing.
    std::lock_guard lock(answerLock_);
    dropExpiredAnswers();
    const auto ofUser = [&](const PluginAnswer& answer) {
        return equalsCaseInsensitive(answer.username, username);
    };
    const auto first = std::find_if(answers_.begin(), answers_.end(), ofUser);
    if (first == answers_.end()) return AuthorizationStatus::ignored;
    // Other users' answers pass the test unseen. Two allowed answers for one user agree, and each
    // request takes one; an allowed next to a denied does not, and both are dropped.
    const bool agree = std::all_of(answers_.begin(), answers_.end(), [&](const PluginAnswer& answer) {
        return !ofUser(answer) || answer.status == first->status;
    });
    if (!agree) {
        // The module cannot say which prompt it belongs to: guessing could
        // hand one program's grant to another, so none is handed over and
        // each prompt falls back to the password.
        std::erase_if(answers_, ofUser);
        c_.log(OSLogType::info, std::string(logPrefix) + "Several elevation requests of " + username +
                                    " are waiting with different answers. None is handed over");
        return AuthorizationStatus::ignored;
    }
    // Copied before the erase, which invalidates the iterator. One entry goes, the oldest of this
    // user, and the rest wait for further prompts.
    const AuthorizationStatus status = first->status;
    answers_.erase(first);
    return status;
}

AuthorizationStatus ElevationControlManager::checkElevationPolicy(const std::string& processPath, pid_t pid,
                                                                  const std::string& username) {
    return decide(processPath, processPath, pid, username);
}

// Empty when there is no policy database or it has no maintenance storage, so callers treat both
// like having no mode.
std::optional<MaintenanceMode> ElevationControlManager::storedElevationMode() const {
    const auto storage = c_.policyDatabase ? c_.policyDatabase->maintenanceModeStorage() : nullptr;
    if (!storage) return std::nullopt;
    return storage->getMaintenanceMode(QMMaintenanceType::elevation);
}

bool ElevationControlManager::isUserInElevationMode(const std::string& username) const {
    const auto mode = storedElevationMode();
    if (!mode) return false;
    // A mode without a user list covers everyone.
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
    // Kept before setPath below changes the event's path: hashing needs the file's real location,
    // while the install record and the policies go by the path that was asked about.
    const std::string filePath = event->path();
    if (readPath != processPath) event->setPath(processPath);

    const auto md5 = HashUtils::md5(filePath, event->fileSize());
    event->setExecutableHashInfo(c_.certificateAndHashCache->getExecutableHashInfo(
        filePath, event->fileSize(), std::nullopt,
        md5 ? std::optional(MD5Hash::fromHexStrWithoutSizeCheck(*md5)) : std::nullopt));

    const auto& sha256 = event->executableHashInfo().sha256Hash;
    event->setInstalledBy(c_.fileInstalls->getInstalledBy(event->path(), sha256 ? *sha256 : SHA256Hash()));

    // Built from the event, so the hashes and the installer must already be set on it.
    const PolicyApplicationInfo info = PolicyApplicationInfo::of(*event);
    const auto& policies = *c_.applicationPolicies;
    // The decision is held by value and stays usable after the readPolicies callback has returned.
    PolicyDecision decision = policies.readPolicies([&] { return policies.getPolicyDecision(info, true); });

    bool denied = false;
    bool allowedByPolicy = false;
    // A permit alone does not elevate: its elevation status must also be allowElevation or
    // elevateSilently. Otherwise both flags stay false and, without a mode, the result is ignored,
    // not denied.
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
    // The mode is tested first and so outranks the policy: a covered user gets allowed even where
    // the policy says deny.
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

    // The block captures the shared cell and the event but not the manager, so it does not depend
    // on the manager's lifetime. It moves decision, so the log line above must come first. The
    // queue is concurrent, so reports may finish out of order.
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
    // Set before info is built from the event: permit under a mode, none for a denial, and
    // otherwise the policy's own action.
    event.setActionId(elevatedByMode ? QMPolicyActionId::permit
                      : denied       ? QMPolicyActionId::none
                                     : decision.policyActionId);
    const NotificationFileInfo info(event);

    // A grant is announced unless the policy's status is elevateSilently, which also silences
    // grants made by a mode. Denied and ignored outcomes both go to requestElevation. A delegate
    // that is gone is skipped.
    if (allowedByPolicy || elevatedByMode) {
        if (showNotification)
            if (const auto delegate = delegateCell.wrappedValue().lock())
                delegate->notifyApplicationElevated(info);
    } else if (const auto delegate = delegateCell.wrappedValue().lock()) {
        delegate->requestElevation(info);
    }

    if (isDenied(decision.policyActionId)) event.setActionId(QMPolicyActionId::none);
    // The realtime audit event is sent for granted and refused elevations alike; reportEvent
    // follows only where the policy asks for reporting.
    if (const auto delegate = delegateCell.wrappedValue().lock()) delegate->addRealtimeAuditEvent(event);
    if (decision.reportPolicyAudit)
        if (const auto delegate = delegateCell.wrappedValue().lock()) delegate->reportEvent(event);
}

}  // namespace qm
