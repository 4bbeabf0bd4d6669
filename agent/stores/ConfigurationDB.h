#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/stores/ConfigurationStorage.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/stores/QMDatabase.h"
#include "shared/stores/QMSharedSlot.h"

namespace qm {

// The admin-users exclusion: while enabled, these local users may stay
// administrators.
struct ConfigurationAdminUsers {
    bool isEnabled = false;
    std::vector<std::string> users;

    bool operator==(const ConfigurationAdminUsers&) const = default;
};

struct ConfigurationInternalStorage {
    RWLockValue<ConfigurationAdminUsers> adminUsersExclusion;
};

// The holder of the configuration store ("ConfigurationPersistence" in
// "ConfigurationStorage.db"), which also keeps the admin-users exclusion in
// memory: the user configuration manager writes memory first and then the
// store, so memory holds the setting even when the store is missing.
class ConfigurationDB : public QMDatabase {
  public:
    ConfigurationDB();

    std::shared_ptr<ConfigurationStorage> configurationStorage() const {
        return configurationStorage_.load();
    }
    ConfigurationInternalStorage& configurationInternalStorage() { return configurationInternalStorage_; }

    // The load completion of the store: on success builds the storage and
    // loads the setting, then calls completion with the same outcome.
    virtual void storeLoaded(bool success, const std::function<void(bool)>& completion);
    // Copies the stored setting into memory; a failed fetch is logged and
    // keeps the setting in memory as it was.
    virtual void loadAdminUsersExclusion();

  private:
    QMSharedSlot<ConfigurationStorage> configurationStorage_;
    ConfigurationInternalStorage configurationInternalStorage_;
};

}  // namespace qm
