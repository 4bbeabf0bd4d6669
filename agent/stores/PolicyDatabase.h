#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/reporting/BlockedStorage.h"
#include "agent/stores/DoNotShowPersistentStorage.h"
#include "agent/stores/ExclusionsPersistentStorage.h"
#include "agent/stores/OptionsPersistentStorage.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPolicy.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/models/QMFileInstall.h"
#include "shared/models/QMStoragePolicy.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"
#include "shared/stores/FileInstallPersistentStorage.h"
#include "shared/stores/FilePersistentStorage.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"
#include "shared/stores/NetworkPolicyPersistentStorage.h"
#include "shared/stores/QMDatabase.h"
#include "shared/stores/QMSharedSlot.h"

namespace qm {

// What the policy store holds for the policy manager at start, in this order.
struct PolicyStoreContents {
    // The application files storage.
    std::vector<QMApplicationPolicy> applicationPolicies;
    std::vector<QMApplicationFile> applicationFiles;
    std::vector<QMApplicationVersion> applicationVersions;
    std::vector<QMApplicationVersion> builtInApplicationVersions;
    // The network storage: policies with their service tags.
    NetworkPolicies networkPolicies;
    // The file storage.
    std::vector<QMStoragePolicy> storagePolicies;
    // The file install storage.
    std::vector<QMFileInstall> fileInstalls;
};

// The holder of the policy store ("BlockedFilePersistence" in
// "QuillmarkStorage.db") and of the storages built on it. The storages are
// replaced while the monitors read them, so each one sits in a slot read and
// written atomically; a reader keeps the storage it got alive.
class PolicyDatabase : public QMDatabase {
  public:
    // The settings receive the mark that the application files were saved
    // completely.
    explicit PolicyDatabase(std::shared_ptr<AgentGlobalSettings> settings =
                                std::make_shared<AgentGlobalSettings>(agentUserDefaults()));

    // None until initializeStorages() builds them.
    std::shared_ptr<BlockedStorage> blockedStorage() const { return blockedStorage_.load(); }
    std::shared_ptr<DoNotShowPersistentStorage> doNotShowStorage() const { return doNotShowStorage_.load(); }
    std::shared_ptr<ApplicationFilesPersistentStorage> applicationFilesStorage() const {
        return applicationFilesStorage_.load();
    }
    std::shared_ptr<NetworkPolicyPersistentStorage> networkStorage() const { return networkStorage_.load(); }
    std::shared_ptr<MaintenanceModePersistentStorage> maintenanceModeStorage() const {
        return maintenanceModeStorage_.load();
    }
    std::shared_ptr<FilePersistentStorage> fileStorage() const { return fileStorage_.load(); }
    std::shared_ptr<ProductsPersistentStorage> productsStorage() const { return productsStorage_.load(); }
    std::shared_ptr<OptionsPersistentStorage> optionsStorage() const { return optionsStorage_.load(); }
    std::shared_ptr<ExclusionsPersistentStorage> exclusionsStorage() const {
        return exclusionsStorage_.load();
    }
    std::shared_ptr<FileInstallPersistentStorage> fileInstallStorage() const {
        return fileInstallStorage_.load();
    }

    // Builds every storage on the loaded container and the store's queue,
    // loads their in-memory copies and reads the stored policies. Without a
    // container it logs "Storage Manager: Container is not initialized" and
    // returns nothing. The first fetch that fails raises its QMStoreError;
    // the storages stay built and what was loaded stays loaded.
    virtual std::optional<PolicyStoreContents> initializeStorages();

    // Marks the application files as not completely saved, then queues their
    // insertion, whose successful save marks them saved again. An insertion
    // that fails leaves the mark cleared, and the agent downloads the files
    // again. Without the application files storage only the mark is cleared.
    // Returns at once.
    virtual void saveApplicationFiles(std::vector<QMApplicationFile> files);
    // The same mark around a replacement of the whole application policy set
    // (policies, files and versions) in one transaction: a failure or a crash
    // leaves the store with the whole previous set, never a mix of the two.
    virtual void replaceApplicationPolicies(ApplicationPolicies policies);

    // Removes the path from the do-not-show entries and from the blocked
    // items, each only when its storage exists; only `username`'s when one is
    // given.
    virtual void removeDoNotShow(const std::string& filePath,
                                 const std::optional<std::string>& username = std::nullopt);

  private:
    std::shared_ptr<AgentGlobalSettings> settings_;
    QMSharedSlot<BlockedStorage> blockedStorage_;
    QMSharedSlot<DoNotShowPersistentStorage> doNotShowStorage_;
    QMSharedSlot<ApplicationFilesPersistentStorage> applicationFilesStorage_;
    QMSharedSlot<NetworkPolicyPersistentStorage> networkStorage_;
    QMSharedSlot<MaintenanceModePersistentStorage> maintenanceModeStorage_;
    QMSharedSlot<FilePersistentStorage> fileStorage_;
    QMSharedSlot<ProductsPersistentStorage> productsStorage_;
    QMSharedSlot<OptionsPersistentStorage> optionsStorage_;
    QMSharedSlot<ExclusionsPersistentStorage> exclusionsStorage_;
    QMSharedSlot<FileInstallPersistentStorage> fileInstallStorage_;
};

}  // namespace qm
