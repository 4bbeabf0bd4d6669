#pragma once

#include <mutex>
#include <optional>

#include "agent/elevation/ElevationConfiguration.h"

namespace qm {

// The authorization plug-in, the PAM module and the sudoers entries. Until
// elevation is built none of them is installed, so there is nothing to undo.
class AuthManager {
  public:
    virtual ~AuthManager() = default;

    virtual void disableAllElevationComponents() {}

    // The configuration whose rights the components were set up for.
    std::optional<ElevationConfiguration> elevationConfiguration() const {
        std::lock_guard lock(mutex_);
        return elevationConfiguration_;
    }
    void setElevationConfiguration(std::optional<ElevationConfiguration> configuration) {
        std::lock_guard lock(mutex_);
        elevationConfiguration_ = std::move(configuration);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<ElevationConfiguration> elevationConfiguration_;
};

}  // namespace qm
