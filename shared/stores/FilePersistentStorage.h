#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMStoragePolicy.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// The row of a storage policy and its lists, as read from the store.
struct StoragePolicyItem {
    std::int64_t index = 0;
    std::optional<std::string> storagePolicyId;
    std::optional<std::string> actionId;
    std::optional<std::string> policyType;
    std::optional<std::string> policyName;
    bool logAction = false;
    std::int64_t encryptionOption = 0;
    bool remotePresence = false;
    std::optional<double> expirationDate;  // seconds since 1970
    std::vector<std::optional<std::string>> users;
    std::vector<std::optional<std::string>> paths;
    std::vector<std::optional<std::string>> processes;
    std::vector<std::optional<std::string>> serialNumbers;
    std::vector<std::optional<std::string>> deviceTypes;

    // The row's own attributes, for log lines.
    std::string description() const;
};

// Keeps storage control's policies in the policy store, so that they are
// enforced again from the start after a restart. It holds no copy: storage
// control keeps the working one.
//
// The context operations work in the write context of an operation their
// caller queued (enqueueWrite) and save it; they log their failures and never
// throw, and after a failure the context must be dropped. replaceAll queues
// one operation that removes and appends in one transaction, so that a failed
// append keeps the policies the store held before.
class FilePersistentStorage : public CoreDataBaseStorage {
  public:
    using CoreDataBaseStorage::CoreDataBaseStorage;

    // In the order of the last append. Throws QMStoreError when the store
    // cannot be read; rows that do not convert are logged and left out.
    std::vector<QMStoragePolicy> fetchStoragePolicies() const;

    // Policies keep their place in the list as their index.
    static void appendStoragePolicies(const std::vector<QMStoragePolicy>& policies, QMStoreContext& context);
    static void removeAll(QMStoreContext& context);

    // Queued: the stored policies replaced by these.
    void replaceAll(std::vector<QMStoragePolicy> policies) const;

    // The model of a row: none when a required text is missing, or the action,
    // type or encryption option is not one of its codes.
    static std::optional<QMStoragePolicy> storagePolicy(const StoragePolicyItem& item);
};

}  // namespace qm
