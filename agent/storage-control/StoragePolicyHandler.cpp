/*
 * Routes a list of storage policies into memory, and first into the policy store when the list did
 * not come from there, so both paths end with the given list in force.
 */
#include "agent/storage-control/StoragePolicyHandler.h"

#include <utility>

#include "shared/stores/FilePersistentStorage.h"

namespace qm {

StoragePolicyHandler::StoragePolicyHandler(std::shared_ptr<StoragePoliciesInternalStorage> storage,
                                           std::shared_ptr<PolicyDatabase> policyDatabase)
    : storagePoliciesInternalStorage_(std::move(storage)), policyDatabase_(std::move(policyDatabase)) {}

void StoragePolicyHandler::setStoragePolicies(std::vector<QMStoragePolicy> policies, bool isFromDatabase) {
    if (isFromDatabase) {
        storagePoliciesInternalStorage_->setStoragePolicies(std::move(policies));
        return;
    }
    // Without a database or a file storage the list is still put in force, only not stored.
    if (const auto fileStorage = policyDatabase_ ? policyDatabase_->fileStorage() : nullptr)
        fileStorage->replaceAll(policies);
    // The list is moved away here, so the store had to take it before. The announcement follows,
    // so whoever asks again because of it finds the new list.
    storagePoliciesInternalStorage_->setStoragePolicies(std::move(policies));
    storagePoliciesInternalStorage_->announceStaleDecisions();
}

}  // namespace qm
