#pragma once

#include <vector>

#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMStoragePolicy.h"

namespace qm {

// The storage policies the storage access decisions read. For now it only
// holds what it is given; the decisions and their cache come with storage
// control itself.
class StoragePoliciesInternalStorage {
  public:
    // Replaces the policies whole; readers see the old or the new list.
    void setStoragePolicies(std::vector<QMStoragePolicy> policies) {
        policies_.setWrappedValue(std::move(policies));
    }
    std::vector<QMStoragePolicy> storagePolicies() const { return policies_.wrappedValue(); }
    bool hasStoragePolicies() const { return !policies_.wrappedValue().empty(); }

  private:
    RWLockValue<std::vector<QMStoragePolicy>> policies_;
};

}  // namespace qm
