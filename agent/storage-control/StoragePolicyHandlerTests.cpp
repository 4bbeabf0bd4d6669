#include "agent/storage-control/StoragePolicyHandler.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(StoragePolicyHandler, KeepsWhatItIsGivenInMemory) {
    auto storage = std::make_shared<StoragePoliciesInternalStorage>();
    StoragePolicyHandler handler(storage, nullptr);
    EXPECT_FALSE(storage->hasStoragePolicies());
    handler.setStoragePolicies(
        {QMStoragePolicy("s1", {}, {"/Volumes/*"}, {}, {}, QMPolicyActionIdStr::deny, std::nullopt, false,
                         {"USB"}, QMStoragePolicyType::write, QMEncryptionStatus::all, "P", false)},
        false);
    EXPECT_TRUE(storage->hasStoragePolicies());
    handler.setStoragePolicies({}, true);
    EXPECT_FALSE(storage->hasStoragePolicies());
}

}  // namespace
}  // namespace qm
