#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/elevation/ElevationControlManagerDelegate.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/LogSink.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/ElevationConfiguration.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/AuthorizationStatus.h"

namespace qm {

class AgentGlobalSettings;
class ApplicationPolicyInternalStorage;
class CertificateAndHashCache;
class FileInstallStorage;
class KeychainManager;
class PolicyDatabase;
class QMProcessEvent;
class SessionStorage;
struct MaintenanceMode;
struct PolicyDecision;

// The agent's answer to every request for administrator rights (the
// authorization plug-in's prompts, the PAM module's sudo), and the
// authentication components that make those requests reach it.
//
// Decisions come from several message threads at once: each one walks the
// hash cache, the install store, the policy store and the maintenance store
// one after another and holds no lock of its own; what it reports runs
// afterwards on the report queue, off the requester's way.
class ElevationControlManager {
  public:
    struct Collaborators {
        std::shared_ptr<CertificateAndHashCache> certificateAndHashCache;
        std::shared_ptr<PolicyDatabase> policyDatabase;
        std::shared_ptr<ApplicationPolicyInternalStorage> applicationPolicies;
        // Defaults: the process's shared stores and services.
        std::shared_ptr<FileInstallStorage> fileInstalls;
        std::shared_ptr<SessionStorage> session;
        std::shared_ptr<AgentGlobalSettings> settings;
        std::shared_ptr<KeychainManager> keychain;
        std::shared_ptr<AuthManager> authManager;
        std::shared_ptr<Clock> clock;
        LogSink log;
    };

    static constexpr const char* productAccountName = "Quillmark";
    static constexpr const char* sudoPath = "/usr/bin/sudo";

    explicit ElevationControlManager(Collaborators collaborators);
    ElevationControlManager(const ElevationControlManager&) = delete;
    ElevationControlManager& operator=(const ElevationControlManager&) = delete;
    ~ElevationControlManager();

    void setDelegate(std::weak_ptr<ElevationControlManagerDelegate> delegate);

    // Brings elevation control up: the product account, then the auth
    // manager's configuration, then the components; a failure ends it with
    // a line and is retried at the next call.
    void start();
    // True when the product's configuration, rights, PAM entry and sudoers
    // line are all in place.
    bool isElevationControlRunning() const;
    // Installs the plug-in and the PAM module unless those of this release
    // are in place.
    bool installAuthComponents();
    // Switches the plug-in rights and sudo elevation by the product modules,
    // elevation mode and the policy for sudo.
    void updateAuthComponents();
    // Whether the policies elevate "/usr/bin/sudo", judged by its path,
    // installers and the digests taken when the manager was made.
    bool isSudoElevationAllowedByPolicy() const;
    // The product account with a password the agent holds and that passes
    // the compliance test; the keychain is written before the account.
    void createProductUserIfNeeded();
    // The administrator rights routed to the plug-in for an uninstall, so
    // that the uninstaller's prompts are answered without the person: true
    // when they were not routed there and now are.
    bool routeRightsForUninstall();
    // Puts the rights back as they were before routeRightsForUninstall
    // routed them, once that uninstall has failed.
    void takeBackUninstallRouting();

    // The plug-in's question: decides, leaves the answer for the PAM module
    // that runs next in the same authorization, keyed by the request (the
    // process that asks for the right), and returns what the hand-over holds
    // for that request afterwards, never a grant that the decision itself
    // did not give.
    AuthorizationStatus checkPluginPolicy(const std::string& username, const std::string& processPath,
                                          pid_t pid);
    // The PAM module's question. For sudo it is a decision about
    // "/usr/bin/sudo" that leaves the plug-in's answers alone. Otherwise it
    // takes, once, the answer the plug-in left for this user's request; the
    // module names only the user, so when the user's waiting answers
    // disagree it takes none of them and answers "ignored" rather than hand
    // one request's answer to another.
    AuthorizationStatus checkModulePolicy(const std::string& username, bool isSudo);
    // The decision itself; the report of it is queued before it returns.
    AuthorizationStatus checkElevationPolicy(const std::string& processPath, pid_t pid,
                                             const std::string& username);
    bool isUserInElevationMode(const std::string& username) const;

    // The plug-in's latest answer still waiting for the PAM module, "ignored"
    // when none waits.
    AuthorizationStatus authorizationStatus() const;

    // How long a plug-in's answer waits for its PAM request; an answer no
    // request took is dropped after it.
    static constexpr std::chrono::seconds answerLifetime{60};

    AuthManager& authManager() { return *authManager_; }

    // The configuration currently applied; the agent's core sets it.
    std::optional<ElevationConfiguration> elevationConfiguration() const {
        std::lock_guard lock(mutex_);
        return elevationConfiguration_;
    }
    void setElevationConfiguration(std::optional<ElevationConfiguration> configuration) {
        std::lock_guard lock(mutex_);
        elevationConfiguration_ = std::move(configuration);
    }

    // Whether a stored elevation maintenance mode is in force; the agent's
    // core sets it.
    std::atomic<bool> isElevateAlwaysEnabled{false};

  private:
    // A plug-in's answer waiting for its PAM request: bound to the user it
    // judged and the process that asked, and stamped with the clock's uptime.
    struct PluginAnswer {
        AuthorizationStatus status = AuthorizationStatus::ignored;
        std::string username;
        pid_t requester = -1;
        std::uint64_t storedAt = 0;
    };
    // Drops the answers older than answerLifetime; call with answerLock_ held.
    void dropExpiredAnswers();
    using DelegateCell = RWLockValue<std::weak_ptr<ElevationControlManagerDelegate>>;

    AuthorizationStatus decide(const std::string& processPath, const std::string& readPath, pid_t pid,
                               const std::string& username);
    std::optional<MaintenanceMode> storedElevationMode() const;
    static void reportElevation(const DelegateCell& delegateCell, QMProcessEvent& event,
                                const PolicyDecision& decision, bool elevatedByMode, bool denied,
                                bool allowedByPolicy, bool showNotification);

    Collaborators c_;
    const QMTimeFormatter timeFormatter_;
    // Runs the report steps; two may run at once.
    const DispatchQueue eventQueue_;
    // Shared with the queued report steps, which may outlive the manager.
    const std::shared_ptr<DelegateCell> delegate_ = std::make_shared<DelegateCell>();
    // A PAM request takes an answer in the same step as it reads it, so the
    // answers sit under a lock of their own that nothing else ever holds.
    // Oldest first; one per requesting process.
    mutable std::mutex answerLock_;
    std::vector<PluginAnswer> answers_;
    std::optional<std::string> sudoMD5Hash_;
    std::optional<std::string> sudoSha256Hash_;
    const std::shared_ptr<AuthManager> authManager_;
    mutable std::mutex mutex_;
    std::optional<ElevationConfiguration> elevationConfiguration_;
};

}  // namespace qm
