#pragma once

#include <sys/types.h>
#include <atomic>
#include <string>

#include "agent/core/AuthorizationStatus.h"
#include "agent/elevation/AuthManager.h"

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

    std::atomic<bool> isElevateAlwaysEnabled{false};

  private:
    AuthManager authManager_;
};

}  // namespace qm
