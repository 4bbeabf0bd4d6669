/*
 * Loads the policy store and reads it through three storages that exist only after a successful
 * load. loadPolicyStore passes the work to loadStore, whose result reaches storeLoaded; that fills
 * the slots and then calls the completion. Until then the fetch methods find empty slots and
 * return none or an empty value.
 */
#include "baseline-scanner/PolicyDB.h"

#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"

namespace qm::scanner {

void PolicyDB::loadPolicyStore(std::function<void(bool)> completion) {
    // Held weakly so a pending load does not keep this object alive. The object must be owned by a
    // shared_ptr: otherwise the weak pointer is empty and the completion gets false even after a
    // successful load.
    std::weak_ptr<PolicyDB> holder = weak_from_this();
    loadStore(std::string(policyModelName), policyStoreURL(), true,
              [holder, completion = std::move(completion)](bool success) {
                  if (const auto self = holder.lock())
                      self->storeLoaded(success, completion);
                  else
                      completion(false);
              });
}

void PolicyDB::storeLoaded(bool success, const std::function<void(bool)>& completion) {
    if (success) {
        if (const auto container = persistentContainer()) {
            const auto& queue = persistentContainerQueue();
            applicationFilesStorage_.store(
                std::make_shared<ApplicationFilesPersistentStorage>(container, queue));
            maintenanceModeStorage_.store(
                std::make_shared<MaintenanceModePersistentStorage>(container, queue));
            fileInstallPersistentStorage_.store(
                std::make_shared<FileInstallPersistentStorage>(container, queue));
        }
    }
    // Runs last, so the completion can already fetch through the new storages.
    completion(success);
}

std::optional<StoredApplicationPolicies> PolicyDB::fetchApplicationPolicies() const {
    if (const auto modes = maintenanceModeStorage()) modes->fetch();
    return fetchPoliciesOnly();
}

std::optional<StoredApplicationPolicies> PolicyDB::fetchPoliciesOnly() const {
    // The local pointer keeps one storage alive for all four reads, even if the slot is refilled
    // meanwhile.
    const auto storage = applicationFilesStorage();
    if (!storage) return std::nullopt;
    StoredApplicationPolicies stored;
    stored.policies = storage->fetchPolicies();
    stored.files = storage->fetchFiles();
    stored.versions = storage->fetchVersions();
    stored.builtInVersions = storage->fetchBuiltInVersions();
    return stored;
}

std::vector<QMFileInstall> PolicyDB::fetchFileInstalls() const {
    const auto storage = fileInstallPersistentStorage();
    if (!storage) return {};
    return storage->fetchFileInstalls();
}

std::string PolicyDB::applicationMaintenanceId() const {
    const auto modes = maintenanceModeStorage();
    if (!modes) return {};
    return modes->getApplicationMaintenanceId().value_or("");
}

}  // namespace qm::scanner
