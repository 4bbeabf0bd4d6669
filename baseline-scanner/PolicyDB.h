#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPolicy.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/models/QMFileInstall.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"
#include "shared/stores/FileInstallPersistentStorage.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"
#include "shared/stores/QMDatabase.h"
#include "shared/stores/QMSharedSlot.h"

namespace qm::scanner {

// The stored application policies, as one read gives them.
struct StoredApplicationPolicies {
    std::vector<QMApplicationPolicy> policies;
    std::vector<QMApplicationFile> files;
    std::vector<QMApplicationVersion> versions;
    std::vector<QMApplicationVersion> builtInVersions;
};

// The agent's policy store, opened read-only: the scanner judges files by the
// agent's policies and reads the maintenance identifier and the installers
// the agent recorded; it never writes there.
class PolicyDB : public QMDatabase, public std::enable_shared_from_this<PolicyDB> {
  public:
    // Loads the store read-only at its place; on success builds the three
    // storages on the new container. The completion gets the success.
    void loadPolicyStore(std::function<void(bool)> completion);
    void storeLoaded(bool success, const std::function<void(bool)>& completion);

    // None until the store has loaded.
    std::shared_ptr<ApplicationFilesPersistentStorage> applicationFilesStorage() const {
        return applicationFilesStorage_.load();
    }
    std::shared_ptr<MaintenanceModePersistentStorage> maintenanceModeStorage() const {
        return maintenanceModeStorage_.load();
    }
    std::shared_ptr<FileInstallPersistentStorage> fileInstallPersistentStorage() const {
        return fileInstallPersistentStorage_.load();
    }

    // Reloads the stored maintenance modes, then reads the policies, files,
    // versions and built-in versions, in that order; none without the
    // storage. Throws the store's error.
    std::optional<StoredApplicationPolicies> fetchApplicationPolicies() const;
    // The policies alone (no maintenance modes); none without the storage.
    std::optional<StoredApplicationPolicies> fetchPoliciesOnly() const;
    // The stored installs; empty without the storage. Throws the store's error.
    std::vector<QMFileInstall> fetchFileInstalls() const;
    // The current application maintenance identifier; empty without one.
    std::string applicationMaintenanceId() const;

  private:
    QMSharedSlot<ApplicationFilesPersistentStorage> applicationFilesStorage_;
    QMSharedSlot<MaintenanceModePersistentStorage> maintenanceModeStorage_;
    QMSharedSlot<FileInstallPersistentStorage> fileInstallPersistentStorage_;
};

// The scanner's policy index, asked for a decision for every file.
class PolicyManager {
  public:
    PolicyManager()
        : applicationPolicyInternalStorage(std::make_shared<ApplicationPolicyInternalStorage>()) {}
    const std::shared_ptr<ApplicationPolicyInternalStorage> applicationPolicyInternalStorage;
};

}  // namespace qm::scanner
