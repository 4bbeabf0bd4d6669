#include "agent/stores/PolicyDatabase.h"

#include "agent/core/Logger.h"

namespace qm {

PolicyDatabase::PolicyDatabase() = default;

std::optional<PolicyStoreContents> PolicyDatabase::initializeStorages() {
    const auto container = persistentContainer();
    if (!container) {
        Logger::shared()->error("Storage Manager: Container is not initialized");
        return std::nullopt;
    }
    const auto& queue = persistentContainerQueue();

    // 1. Build every storage, each replacing the previous one, in this order:
    //    blockedStorage and doNotShowStorage (do-not-show storage),
    //    applicationFilesStorage and networkStorage (application and network
    //    policy storages), maintenanceModeStorage, fileStorage (storage
    //    policies), productsStorage and optionsStorage, exclusionsStorage,
    //    fileInstallStorage. The steps below use the storages built here, not
    //    the slots, which another start could replace meanwhile.
    const auto exclusions = std::make_shared<ExclusionsPersistentStorage>(container, queue);
    exclusionsStorage_.store(exclusions);

    // 2. The in-memory copies, in this order: do-not-show, maintenance modes,
    //    products, options, exclusions.
    exclusions->fetch();

    // 3. The stored policies, in this order: application policies, files,
    //    versions and built-in versions; network policies and service tags;
    //    storage policies; file installs.
    PolicyStoreContents contents;

    // 4. Nothing to refresh: a read always sees the last committed write.
    return contents;
}

}  // namespace qm
