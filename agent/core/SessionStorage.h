#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/root/ProcessWide.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/ComputerRegisterInfo.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/ManagedAtomicValue.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

class QMServerFinder;

// The agent's session values: who it is for server calls, which servers it
// talks to, and the values that change while it runs. Each changing value
// has its own lock or atomic cell, so every read and write is atomic on its
// own; a compound decision (read, compare, set) is not. Three values are
// mirrored into the agent's settings so that they survive a restart.
class SessionStorage {
  public:
    // The account whose password the product keeps in the keychain.
    static constexpr const char* kProductAccount = "Quillmark";

    // Reads the stored password of an account; none when there is no such item.
    using PasswordLoader = std::function<std::optional<std::string>(const std::string& account)>;

    // What a session is made from. current() gathers the running agent's,
    // all but the password loader: the keychain belongs to elevation, which
    // builds on this subsystem, so whoever wires the agent hands it in.
    struct Sources {
        std::optional<std::string> bundleVersion;  // the agent bundle's version text
        std::string os;
        std::string cpu;
        std::string modelIdentifier;
        std::string hostname;
        std::shared_ptr<QMServerFinder> serverFinder;
        PasswordLoader loadUserData;  // none: no password is known
        std::shared_ptr<AgentGlobalSettings> settings;
        LogSink log;

        static Sources current();
    };

    explicit SessionStorage(Sources sources);
    SessionStorage(const SessionStorage&) = delete;
    SessionStorage& operator=(const SessionStorage&) = delete;

    // The process's session: the one the agent installed at start, else one
    // made on first use from Sources::current().
    static std::shared_ptr<SessionStorage> shared();
    // The agent installs its session once, before any component reads it.
    static void setShared(std::shared_ptr<SessionStorage> session);

    const std::string& qmVersion() const { return qmVersion_; }
    const std::string& os() const { return os_; }
    const std::string& cpu() const { return cpu_; }
    const std::string& modelIdentifier() const { return modelIdentifier_; }
    const std::shared_ptr<QMServerFinder>& serverFinder() const { return serverFinder_; }

    std::optional<std::string> qmAdminPassword() const { return qmAdminPassword_; }
    void setQmAdminPassword(std::optional<std::string> value) { qmAdminPassword_ = std::move(value); }
    std::optional<std::string> customApiServer() const { return customApiServer_; }
    std::string apiServer() const { return apiServer_; }
    std::string appsServer() const { return appsServer_; }
    void setAppsServer(std::string value) { appsServer_ = std::move(value); }
    ComputerRegisterInfo computerRegisterInfo() const { return computerRegisterInfo_; }
    void setComputerRegisterInfo(ComputerRegisterInfo value) { computerRegisterInfo_ = std::move(value); }
    std::string organizationId() const { return organizationId_; }
    void setOrganizationId(std::string value) { organizationId_ = std::move(value); }
    bool isSilentUninstallAllowed() const { return isSilentUninstallAllowed_; }
    void setIsSilentUninstallAllowed(bool value) { isSilentUninstallAllowed_ = value; }

    // -1 means nothing of that kind is known. A setter stores the value,
    // reads it back and writes what it read to the settings.
    int64_t applicationPolicyVersion() const { return applicationPolicyVersion_; }
    void setApplicationPolicyVersion(int64_t value);
    int64_t storagePolicyVersion() const { return storagePolicyVersion_; }
    void setStoragePolicyVersion(int64_t value);
    int64_t nacPolicyVersion() const { return nacPolicyVersion_; }
    void setNacPolicyVersion(int64_t value);

    // The policy kinds whose versions a check-in announces.
    enum class PolicyKind { application, storage, network };
    // What a check-in compares the server's version with: the version an
    // update is bringing in, else the version of the set the agent holds.
    int64_t announcedPolicyVersion(PolicyKind kind) const;
    // Held in memory only until the update that brings the version in ends:
    // a version reaches the settings together with its set, never ahead of
    // it, so a run killed or an update failed meanwhile leaves the old
    // version there and the next check-in starts the update again.
    void announcePolicyVersion(PolicyKind kind, int64_t version);
    // The update towards `version` ended; `saved` when its set is stored.
    // Only an update of the version still announced ends the announcement:
    // a later one stays, and an update it overtook stores no version, since
    // its set may be older than the one the server names now.
    void endPolicyUpdate(PolicyKind kind, int64_t version, bool saved);

    // Keeps the custom server, in memory and in the settings, and moves the
    // apps server to the development one when the custom server is a
    // development API server.
    void setCustomApiServer(const std::string& server);
    // For this run only: nothing is kept.
    void setApiServer(const std::string& server);
    // Switches the apps server to the development one when the custom API
    // server names the development API; never switches back.
    void updateAppsServerForDevelopmentApi();

  private:
    const std::string qmVersion_;
    const std::string os_;
    const std::string cpu_;
    const std::string modelIdentifier_;
    const std::shared_ptr<QMServerFinder> serverFinder_;
    std::shared_ptr<AgentGlobalSettings> settings_;
    LogSink log_;

    RWLockValue<std::optional<std::string>> qmAdminPassword_;
    RWLockValue<std::optional<std::string>> customApiServer_;
    RWLockValue<std::string> apiServer_;
    RWLockValue<std::string> appsServer_;
    RWLockValue<ComputerRegisterInfo> computerRegisterInfo_;
    RWLockValue<std::string> organizationId_;
    ManagedAtomicValue<bool> isSilentUninstallAllowed_{false};
    ManagedAtomicValue<int64_t> applicationPolicyVersion_{-1};
    ManagedAtomicValue<int64_t> storagePolicyVersion_{-1};
    ManagedAtomicValue<int64_t> nacPolicyVersion_{-1};
    // An announced version and the stored one it overlays are read and
    // changed together under this lock, so that a check-in never sees the
    // announcement gone before its version is stored.
    mutable std::mutex announcedMutex_;
    std::array<std::optional<int64_t>, 3> announcedPolicyVersions_;
};

// Test seam: installs a session for the lifetime of the object, then
// restores the previous one.
class ScopedSessionStorage : public ProcessWide<SessionStorage>::Scoped {
  public:
    explicit ScopedSessionStorage(std::shared_ptr<SessionStorage> session);
};

}  // namespace qm
