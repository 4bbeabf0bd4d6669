// The side of the elevation control manager that puts the product account,
// the plug-in with its rights and the PAM module in place, and keeps them in
// line with the product modules, the policies and elevation mode. Every
// operation runs on its caller's thread and takes no lock of its own.

#include "agent/core/SessionStorage.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "platform/root/SystemPath.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/elevation/Authorization.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/elevation/SystemUserManager.h"
#include "shared/foundation/QMPasswordGenerator.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/policy/PolicyApplicationInfo.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

namespace {

const char* const lifecycleLogPrefix = "ElevationControlManager: ";
constexpr std::int64_t passwordLength = 30;

}  // namespace

void ElevationControlManager::start() {
    // The check looks at the configuration the auth manager holds, not at the one set here. While
    // elevation control runs, a newly set configuration therefore stays unapplied: with version 1
    // held and version 2 set, start logs its line and returns.
    if (isElevationControlRunning()) {
        c_.log(OSLogType::info, std::string(lifecycleLogPrefix) + "Elevation Control is already running.");
        return;
    }
    c_.log(OSLogType::debug, std::string(lifecycleLogPrefix) + "Starting Elevation Control...");
    createProductUserIfNeeded();
    // createProductUserIfNeeded returns nothing, and it also returns when the keychain or the
    // directory refuses, so the account is looked up again to learn whether it exists.
    if (!SystemUserManager::userExists(productAccountName)) {
        c_.log(OSLogType::error,
               std::string(lifecycleLogPrefix) + "Unable to start. Quillmark user is not created.");
        return;
    }
    const auto configuration = elevationConfiguration();
    if (!configuration) {
        c_.log(OSLogType::error, std::string(lifecycleLogPrefix) + "No elevation configuration provided");
        return;
    }
    // The components go while the auth manager still holds the configuration
    // they were set up for, so that its rights are the ones taken back.
    if (const auto held = authManager_->elevationConfiguration(); !held || *held != *configuration) {
        // An equal configuration skips both steps, so a retry after a failed enableAuthPlugin goes
        // straight to updateAuthComponents.
        authManager_->disableAllElevationComponents();
        authManager_->setElevationConfiguration(*configuration);
    }
    updateAuthComponents();
}

bool ElevationControlManager::isElevationControlRunning() const {
    const auto configuration = authManager_->elevationConfiguration();
    if (!configuration) return false;
    try {
        // Built only to learn whether the constructor throws for this configuration; the object is
        // dropped at once.
        Authorization authorization(*configuration);
    } catch (const std::exception&) {
        return false;
    }
    // Both parts must be on. With the plug-in enabled but sudo elevation switched off by policy
    // the answer is false, and start then runs through its steps again instead of returning early.
    return AuthManager::isSudoElevationEnabled() && authManager_->isAuthPluginEnabled();
}

void ElevationControlManager::updateAuthComponents() {
    const auto storage = c_.policyDatabase ? c_.policyDatabase->productsStorage() : nullptr;
    // No database, no products storage, no stored products and a module that is off all end the
    // same way, with the components disabled, before elevation mode or a policy is looked at.
    const auto products = storage ? storage->getProducts() : std::nullopt;
    if (!products || !products->elevation) {
        authManager_->disableAllElevationComponents();
        return;
    }
    if (!authManager_->enableAuthPlugin()) {
        c_.log(OSLogType::error, std::string(lifecycleLogPrefix) + "Error enabling Auth Plugin");
        return;
    }
    // The policies are asked only outside elevation mode. This line is not reached when the
    // plug-in cannot be enabled, so sudo elevation is not switched here in that case.
    authManager_->setSudoElevation(isElevateAlwaysEnabled.load() || isSudoElevationAllowedByPolicy());
}

bool ElevationControlManager::routeRightsForUninstall() {
    // False covers two cases, rights already routed and a failed enabling. In the first nothing
    // was changed, and calling takeBackUninstallRouting would remove rights the elevation module
    // itself had routed.
    if (authManager_->isAuthPluginEnabled()) return false;
    return authManager_->enableAuthPlugin();
}

void ElevationControlManager::takeBackUninstallRouting() {
    const auto configuration = authManager_->elevationConfiguration();
    if (!configuration) return;
    try {
        Authorization authorization(*configuration);
        // Only the plug-in's rights are removed; the other components are left alone, because
        // routeRightsForUninstall did not switch sudo elevation either.
        authManager_->removeAuthPluginRights(&authorization);
    } catch (const std::exception& error) {
        c_.log(OSLogType::error, std::string(lifecycleLogPrefix) +
                                     "Cannot take the rights back from the plug-in. " + error.what());
        return;
    }
    c_.log(OSLogType::info,
           std::string(lifecycleLogPrefix) + "The rights are routed as before the uninstall.");
}

bool ElevationControlManager::isSudoElevationAllowedByPolicy() const {
    QMProcessEvent event = ProcessInfoUtils::getProcessEvent(
        systemPath(sudoPath), timeFormatter_.getUTCNowTime(), -1, std::nullopt, QMEventActionType::elevate);
    // The event is made from the file that systemPath names, then given the plain path, because
    // the policies and the install store are asked about "/usr/bin/sudo".
    event.setPath(sudoPath);
    // Only the two digests taken at construction: no code-directory hash,
    // no product hash, no certificates.
    std::optional<SHA256Hash> sha256;
    if (sudoSha256Hash_) sha256 = SHA256Hash::fromHexStrWithoutSizeCheck(*sudoSha256Hash_);
    event.setInstalledBy(c_.fileInstalls->getInstalledBy(sudoPath, sha256 ? *sha256 : SHA256Hash()));
    std::optional<MD5Hash> md5;
    if (sudoMD5Hash_) md5 = MD5Hash::fromHexStrWithoutSizeCheck(*sudoMD5Hash_);
    // Both digests are moved out here, so the installer lookup, which reads sha256, has to come
    // before.
    event.setExecutableHashInfo(QMExecutableHashInfo(std::move(md5), std::move(sha256)));

    const PolicyApplicationInfo info = PolicyApplicationInfo::of(event);
    const auto& policies = *c_.applicationPolicies;
    const PolicyDecision decision =
        policies.readPolicies([&] { return policies.getPolicyDecision(info, true); });
    // The elevation status decides, whatever the action.
    return decision.elevationStatus == QMElevationStatus::allowElevation ||
           decision.elevationStatus == QMElevationStatus::elevateSilently;
}

bool ElevationControlManager::installAuthComponents() {
    if (c_.settings->authRightsVersion() == AuthManager::kAuthRightsVersion &&
        authManager_->isAuthPluginCurrent() && authManager_->isAuthModuleCurrent()) {
        c_.log(OSLogType::info, std::string(lifecycleLogPrefix) + "All auth components is already installed");
        return true;
    }
    if (authManager_->installAuthComponents()) return true;
    c_.log(OSLogType::error, std::string(lifecycleLogPrefix) +
                                 "Unable to install Elevation Control. Some components is unavailable.");
    return false;
}

// The keychain item is always written before the account is created or its
// password changed: an account whose password the agent cannot read back
// would be an administrator nobody can use or remove cleanly.
void ElevationControlManager::createProductUserIfNeeded() {
    if (SystemUserManager::userExists(productAccountName)) {
        if (const auto held = c_.session->qmAdminPassword()) {
            if (QMPasswordGenerator::isPasswordMeetCompliancyRequirements(*held)) {
                c_.log(OSLogType::debug,
                       "Agent: Quillmark user is already created. Skip creating new user...");
                return;
            }
            const std::string password = QMPasswordGenerator::generateRandomPassword(passwordLength);
            // The order rests on short-circuit evaluation: a failed save leaves the account's
            // password untouched. If either call fails, control falls out of this block and the
            // account is deleted and created anew.
            if (c_.keychain->saveUserData(productAccountName, password, true) &&
                SystemUserManager::changePassword(productAccountName, *held, password)) {
                c_.log(OSLogType::info, "Agent: Quillmark user password has been changed.");
                c_.session->setQmAdminPassword(password);
                return;
            }
        }
        c_.log(OSLogType::info,
               "Agent: Quillmark user exists but password cannot be retrieved. Recreating user...");
        SystemUserManager::deleteUser(productAccountName);
    }
    c_.log(OSLogType::info, "Agent: Creating new Quillmark user...");
    const std::string password = QMPasswordGenerator::generateRandomPassword(passwordLength);
    // Returning here leaves no product account, which start finds and reports.
    if (!c_.keychain->saveUserData(productAccountName, password, true)) return;
    // On failure the keychain already holds this password but the session does not; the next call
    // finds no account, generates another password and saves that one under the same name.
    if (!SystemUserManager::createUser(productAccountName, password, true)) return;
    c_.session->setQmAdminPassword(password);
}

}  // namespace qm
