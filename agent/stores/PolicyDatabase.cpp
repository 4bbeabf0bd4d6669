#include "agent/stores/PolicyDatabase.h"

#include <utility>

#include "shared/base/Logger.h"

namespace qm {

PolicyDatabase::PolicyDatabase(std::shared_ptr<AgentGlobalSettings> settings)
    : settings_(std::move(settings)) {}

std::optional<PolicyStoreContents> PolicyDatabase::initializeStorages() {
    const auto container = persistentContainer();
    if (!container) {
        Logger::shared()->error("Storage Manager: Container is not initialized");
        return std::nullopt;
    }
    const auto& queue = persistentContainerQueue();

    // 1. Build every storage, each replacing the previous one, in this order.
    //    The steps below use the storages built here, not the slots, which
    //    another start could replace meanwhile.
    const auto blocked = std::make_shared<BlockedStorage>();
    blockedStorage_.store(blocked);
    const auto doNotShow = std::make_shared<DoNotShowPersistentStorage>(container, queue);
    doNotShowStorage_.store(doNotShow);
    const auto applicationFiles = std::make_shared<ApplicationFilesPersistentStorage>(container, queue);
    applicationFilesStorage_.store(applicationFiles);
    const auto network = std::make_shared<NetworkPolicyPersistentStorage>(container, queue);
    networkStorage_.store(network);
    const auto maintenanceModes = std::make_shared<MaintenanceModePersistentStorage>(container, queue);
    maintenanceModeStorage_.store(maintenanceModes);
    const auto file = std::make_shared<FilePersistentStorage>(container, queue);
    fileStorage_.store(file);
    const auto products = std::make_shared<ProductsPersistentStorage>(container, queue);
    productsStorage_.store(products);
    const auto options = std::make_shared<OptionsPersistentStorage>(container, queue);
    optionsStorage_.store(options);
    const auto exclusions = std::make_shared<ExclusionsPersistentStorage>(container, queue);
    exclusionsStorage_.store(exclusions);
    const auto fileInstall = std::make_shared<FileInstallPersistentStorage>(container, queue);
    fileInstallStorage_.store(fileInstall);

    // 2. The in-memory copies, in this order.
    doNotShow->fetch();
    maintenanceModes->fetch();
    products->fetch();
    options->fetch();
    exclusions->fetch();

    // 3. The stored policies, in this order.
    PolicyStoreContents contents;
    contents.applicationPolicies = applicationFiles->fetchPolicies();
    contents.applicationFiles = applicationFiles->fetchFiles();
    contents.applicationVersions = applicationFiles->fetchVersions();
    contents.builtInApplicationVersions = applicationFiles->fetchBuiltInVersions();
    contents.networkPolicies = network->fetchNetworkPolicies();
    contents.storagePolicies = file->fetchStoragePolicies();
    contents.fileInstalls = fileInstall->fetchFileInstalls();

    // 4. Nothing to refresh: a read always sees the last committed write.
    //    The reads above filled the page cache with the file table, which
    //    the agent seldom reads again.
    container->releaseMemory();
    return contents;
}

void PolicyDatabase::saveApplicationFiles(std::vector<QMApplicationFile> files) {
    settings_->setApplicationsDatabaseSaveCompleted(false);
    const auto storage = applicationFilesStorage();
    if (!storage) return;
    // An append, not a replacement: the incremental update saves only the
    // files it adds. A full replacement removes the old files in the
    // operation queued before this one, and a failed insertion here leaves
    // the mark cleared, which has the files downloaded again.
    storage->enqueueWrite([files = std::move(files), settings = settings_](QMStoreContext& context) {
        ApplicationFilesPersistentStorage::appendFiles(
            files, context, [&settings] { settings->setApplicationsDatabaseSaveCompleted(true); });
    });
}

void PolicyDatabase::replaceApplicationPolicies(ApplicationPolicies policies) {
    settings_->setApplicationsDatabaseSaveCompleted(false);
    const auto storage = applicationFilesStorage();
    if (!storage) return;
    storage->replaceAll(std::move(policies),
                        [settings = settings_] { settings->setApplicationsDatabaseSaveCompleted(true); });
}

void PolicyDatabase::removeDoNotShow(const std::string& filePath,
                                     const std::optional<std::string>& username) {
    if (const auto doNotShow = doNotShowStorage()) doNotShow->remove(filePath, username);
    if (const auto blocked = blockedStorage()) blocked->remove(filePath, username);
}

}  // namespace qm
