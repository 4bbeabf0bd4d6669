#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/root/ProcessWide.h"
#include "shared/base/ComputerRegisterInfo.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/UIAgentSettings.h"

namespace qm {
class QMServerFinder;
class UserDefaults;
}  // namespace qm

namespace qm::uiagent {

// Reads the settings the UI agent keeps in its user defaults; it never
// writes them.
class UserDefaultsManager {
  public:
    static constexpr const char* domain = "com.quillmark.app.UIAgent";

    // Both "RequestEmail" and "UpdateHash" must hold texts; otherwise none.
    static std::optional<UIAgentSettings> loadUIAgentSettings(const UserDefaults& defaults);
    // From the UI agent's own domain.
    static std::optional<UIAgentSettings> loadUIAgentSettings();
};

// The values the UI agent's server calls and hand-overs to the agent need,
// one process-wide object. Each value has its own lock and no operation
// holds two, so a reader may see the computer id of one check-in beside the
// settings of another while a merge runs.
class SessionStorage {
  public:
    // Settings as read from the user defaults (none: both texts empty).
    explicit SessionStorage(std::optional<UIAgentSettings> settings,
                            std::shared_ptr<QMServerFinder> serverFinder = nullptr);
    SessionStorage(const SessionStorage&) = delete;
    SessionStorage& operator=(const SessionStorage&) = delete;

    // Made on first use, with the settings of the user defaults.
    static std::shared_ptr<SessionStorage> shared();

    std::optional<std::string> customApiServer() const { return customApiServer_; }
    // Stored as present, also when empty.
    void setCustomApiServer(const std::string& value);
    std::string apiServer() const { return apiServer_; }
    void setApiServer(const std::string& value);
    ComputerRegisterInfo computerRegisterInfo() const { return computerRegisterInfo_; }
    void setComputerRegisterInfo(ComputerRegisterInfo value) { computerRegisterInfo_ = std::move(value); }
    UIAgentSettings uiAgentSettings() const { return uiAgentSettings_; }
    void setUIAgentSettings(UIAgentSettings value) { uiAgentSettings_ = std::move(value); }
    std::string updatePath() const { return updatePath_; }
    void setUpdatePath(std::string value) { updatePath_ = std::move(value); }
    const std::shared_ptr<QMServerFinder>& serverFinder() const { return serverFinder_; }

    // The server of approval requests, end requests and the approved-request
    // poll: the custom server when one is stored and not empty, else the
    // current API server. An empty custom server (the agent cleared it)
    // must not send them to an empty address.
    std::string requestServer() const;

  private:
    RWLockValue<std::optional<std::string>> customApiServer_;
    RWLockValue<std::string> apiServer_;
    RWLockValue<ComputerRegisterInfo> computerRegisterInfo_;
    RWLockValue<UIAgentSettings> uiAgentSettings_;
    RWLockValue<std::string> updatePath_;
    const std::shared_ptr<QMServerFinder> serverFinder_;
};

// Test seam: installs a storage for the lifetime of the object, then
// restores the previous one.
class ScopedSessionStorage : public ProcessWide<SessionStorage>::Scoped {
  public:
    explicit ScopedSessionStorage(std::shared_ptr<SessionStorage> storage);
};

}  // namespace qm::uiagent
