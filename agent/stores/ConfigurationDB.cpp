/*
 * Finishes the load of the configuration store: after a successful load with a container it builds
 * the ConfigurationStorage and copies the admin-users setting into memory before completion is
 * called. After a failed load both stay as they were.
 */
#include "agent/stores/ConfigurationDB.h"

#include "shared/base/Logger.h"

namespace qm {

ConfigurationDB::ConfigurationDB() = default;

void ConfigurationDB::storeLoaded(bool success, const std::function<void(bool)>& completion) {
    if (success) {
        if (const auto container = persistentContainer()) {
            // Has to be set before the setting is loaded, since loadAdminUsersExclusion takes its
            // storage from this slot and returns at once when it is empty.
            configurationStorage_.store(
                std::make_shared<ConfigurationStorage>(container, persistentContainerQueue()));
            loadAdminUsersExclusion();
        }
    }
    if (completion) completion(success);
}

void ConfigurationDB::loadAdminUsersExclusion() {
    const auto storage = configurationStorage();
    if (!storage) return;
    try {
        auto [isEnabled, users] = storage->fetchAdminUsers();
        configurationInternalStorage_.adminUsersExclusion =
            ConfigurationAdminUsers{isEnabled, std::move(users)};
    } catch (const QMStoreError& error) {
        Logger::shared()->error("Configurations Storage: Cannot fetch Admin Users Exclusion from database. " +
                                error.localizedDescription());
    }
}

}  // namespace qm
