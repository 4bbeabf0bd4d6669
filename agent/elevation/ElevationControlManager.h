#pragma once

#include <sys/types.h>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "agent/core/AuthorizationStatus.h"
#include "agent/elevation/AuthManager.h"
#include "agent/elevation/ElevationConfiguration.h"

namespace qm {

// Elevation decisions and the authentication components. Until elevation is
// built it decides nothing: every question is answered "ignored", so the
// system's own rules apply, and starting it installs nothing.
class ElevationControlManager {
  public:
    virtual ~ElevationControlManager() = default;

    virtual void start() {}
    virtual void updateAuthComponents() {}
    virtual AuthorizationStatus checkPluginPolicy(const std::string& /*username*/,
                                                  const std::string& /*processPath*/, pid_t /*pid*/) {
        return AuthorizationStatus::ignored;
    }
    virtual AuthorizationStatus checkModulePolicy(const std::string& /*username*/, bool /*isSudo*/) {
        return AuthorizationStatus::ignored;
    }

    AuthManager& authManager() { return authManager_; }

    // The configuration currently applied; the agent's core sets it.
    std::optional<ElevationConfiguration> elevationConfiguration() const {
        std::lock_guard lock(mutex_);
        return elevationConfiguration_;
    }
    void setElevationConfiguration(std::optional<ElevationConfiguration> configuration) {
        std::lock_guard lock(mutex_);
        elevationConfiguration_ = std::move(configuration);
    }

    std::atomic<bool> isElevateAlwaysEnabled{false};

  private:
    AuthManager authManager_;
    mutable std::mutex mutex_;
    std::optional<ElevationConfiguration> elevationConfiguration_;
};

}  // namespace qm
