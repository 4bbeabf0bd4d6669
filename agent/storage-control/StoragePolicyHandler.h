#pragma once

#include <memory>
#include <vector>

#include "agent/storage-control/StoragePoliciesInternalStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "shared/models/QMStoragePolicy.h"

namespace qm {

// Puts downloaded storage policies where the storage decisions read them.
// It writes nothing to the policy store yet: after a restart the storage
// policy version starts again and the policies are downloaded anew.
class StoragePolicyHandler {
  public:
    StoragePolicyHandler(std::shared_ptr<StoragePoliciesInternalStorage> storage,
                         std::shared_ptr<PolicyDatabase> policyDatabase)
        : storagePoliciesInternalStorage_(std::move(storage)), policyDatabase_(std::move(policyDatabase)) {}

    void setStoragePolicies(std::vector<QMStoragePolicy> policies, bool /*isFromDatabase*/) {
        storagePoliciesInternalStorage_->setStoragePolicies(std::move(policies));
    }

    const std::shared_ptr<StoragePoliciesInternalStorage>& storagePoliciesInternalStorage() const {
        return storagePoliciesInternalStorage_;
    }

  private:
    const std::shared_ptr<StoragePoliciesInternalStorage> storagePoliciesInternalStorage_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
};

}  // namespace qm
