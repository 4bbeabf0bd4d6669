#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/AppGlobalSettings.h"
#include "platform/root/ProcessWide.h"
#include "shared/base/ComputerRegisterInfo.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/ApplicationSettings.h"

namespace qm::app {

// The main application's values for one run, shared by its tasks, the
// agent's calls back and the main thread; each behind its own lock.
class SessionStorage {
  public:
    // The UI agent's version and build and the group-key flag start from the
    // settings (an absent text as "", an absent flag as false).
    explicit SessionStorage(std::shared_ptr<AppGlobalSettings> settings);
    SessionStorage(const SessionStorage&) = delete;
    SessionStorage& operator=(const SessionStorage&) = delete;

    // Made on first use, over AppGlobalSettings::shared().
    static std::shared_ptr<SessionStorage> shared();

    // The registration identity crosses to the agent; it is never logged.
    ComputerRegisterInfo computerRegisterInfo() const { return computerRegisterInfo_; }
    void setComputerRegisterInfo(ComputerRegisterInfo value) { computerRegisterInfo_ = std::move(value); }
    std::optional<std::string> customApiServer() const { return customApiServer_; }
    void setCustomApiServer(std::optional<std::string> value) { customApiServer_ = std::move(value); }
    std::optional<std::string> registerApiServer() const { return registerApiServer_; }
    void setRegisterApiServer(std::optional<std::string> value) { registerApiServer_ = std::move(value); }
    ApplicationSettings applicationSettings() const { return applicationSettings_; }
    void setApplicationSettings(ApplicationSettings value) { applicationSettings_ = std::move(value); }

    bool groupKeyVerified() const { return groupKeyVerified_.load(); }
    // Stores the value, then writes what it reads back to the user defaults.
    void setGroupKeyVerified(bool value);

    // The UI agent's build, then its version, to the user defaults.
    void saveApplicationSettings();

    const std::shared_ptr<AppGlobalSettings>& settings() const { return settings_; }

  private:
    const std::shared_ptr<AppGlobalSettings> settings_;
    RWLockValue<ComputerRegisterInfo> computerRegisterInfo_;
    RWLockValue<std::optional<std::string>> customApiServer_;
    RWLockValue<std::optional<std::string>> registerApiServer_;
    RWLockValue<ApplicationSettings> applicationSettings_;
    std::atomic<bool> groupKeyVerified_;
};

// Test seam: installs a storage for the lifetime of the object.
class ScopedSessionStorage : public ProcessWide<SessionStorage>::Scoped {
  public:
    explicit ScopedSessionStorage(std::shared_ptr<SessionStorage> storage);
};

}  // namespace qm::app
