#pragma once

#include <memory>
#include <optional>

#include "agent/stores/ExclusionsPersistentStorage.h"
#include "agent/stores/QMDatabase.h"
#include "agent/stores/QMSharedSlot.h"

namespace qm {

// What the policy store holds for the policy manager at start, in this
// order: application policies, application files, application versions,
// built-in application versions (the application files storage), network
// policies with their service tags (the network storage), storage policies
// (the file storage) and file installs (the file install storage). Each
// storage's author adds its member here as the storage lands.
struct PolicyStoreContents {};

// The holder of the policy store ("BlockedFilePersistence" in
// "QuillmarkStorage.db") and of the storages built on it. The storages are
// replaced while the monitors read them, so each one sits in a slot read and
// written atomically; a reader keeps the storage it got alive.
class PolicyDatabase : public QMDatabase {
  public:
    PolicyDatabase();

    std::shared_ptr<ExclusionsPersistentStorage> exclusionsStorage() const {
        return exclusionsStorage_.load();
    }

    // Builds every storage on the loaded container and the store's queue,
    // loads their in-memory copies and reads the stored policies. Without a
    // container it logs "Storage Manager: Container is not initialized" and
    // returns nothing. The first fetch that fails raises its QMStoreError;
    // the storages stay built and what was loaded stays loaded.
    virtual std::optional<PolicyStoreContents> initializeStorages();

  private:
    QMSharedSlot<ExclusionsPersistentStorage> exclusionsStorage_;
};

}  // namespace qm
