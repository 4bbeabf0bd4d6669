#pragma once

#include <memory>
#include <vector>

#include "agent/storage-control/StoragePoliciesInternalStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "shared/models/QMStoragePolicy.h"

namespace qm {

// Puts new storage policies where the storage decisions read them and keeps
// the policy store's copy in step, so that they are enforced from the start
// after a restart.
class StoragePolicyHandler {
  public:
    StoragePolicyHandler(std::shared_ptr<StoragePoliciesInternalStorage> storage,
                         std::shared_ptr<PolicyDatabase> policyDatabase);

    // A list just read from the policy store is only put in force; a
    // downloaded one also replaces the stored copy (one transaction, so a
    // failed write keeps the copy stored before) and makes every answer
    // cached downstream stale.
    void setStoragePolicies(std::vector<QMStoragePolicy> policies, bool isFromDatabase);

    const std::shared_ptr<StoragePoliciesInternalStorage>& storagePoliciesInternalStorage() const {
        return storagePoliciesInternalStorage_;
    }

  private:
    const std::shared_ptr<StoragePoliciesInternalStorage> storagePoliciesInternalStorage_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
};

}  // namespace qm
