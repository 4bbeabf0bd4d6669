#pragma once

#include <memory>
#include <mutex>

#include "agent/elevation/ElevationConfigurationDatabase.h"

namespace qm {

// Download, storage and defaults of the elevation configuration. Until
// elevation is built there is no configuration to download, store or
// default to; the manager only keeps the database the start-up opened.
class ElevationConfigurationManager {
  public:
    virtual ~ElevationConfigurationManager() = default;

    std::shared_ptr<ElevationConfigurationDatabase> elevationConfigurationDatabase() const {
        std::lock_guard lock(mutex_);
        return database_;
    }
    void setElevationConfigurationDatabase(std::shared_ptr<ElevationConfigurationDatabase> database) {
        std::lock_guard lock(mutex_);
        database_ = std::move(database);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<ElevationConfigurationDatabase> database_;
};

}  // namespace qm
