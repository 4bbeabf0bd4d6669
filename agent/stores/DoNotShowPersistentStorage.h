#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/stores/DoNotShowFile.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// The do-not-show entries of the policy store. Notifications are checked
// against the entries in memory, so a check never touches the store; every
// change is made in memory first, at once, and then written to the store on
// its queue, in the order asked. The action type is stored as its lower-case
// action word both ways, so an entry comes back with the action it was added
// with.
class DoNotShowPersistentStorage : public CoreDataBaseStorage {
  public:
    DoNotShowPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                               std::shared_ptr<QMStoreOperationQueue> queue);

    // Loads every stored entry, skipping records that lack a text or whose
    // action id is not one of the known ones. A store error passes out.
    virtual void fetch();
    // Equal entries are not looked for: adding one twice keeps two.
    virtual void add(const std::string& path, const std::string& username, QMPolicyActionId actionId,
                     QMEventActionType actionType, const std::string& processPath);
    // Every entry of the path, whatever its action and process; only
    // `username`'s entries when one is given.
    virtual void remove(const std::string& filePath,
                        const std::optional<std::string>& username = std::nullopt);
    virtual void removeAll();

    // Whether an entry matches (DoNotShowFile::matches). Runs on the storage's
    // queue beside other checks; never call it from a block of that queue.
    bool contains(QMEventActionType actionType, QMPolicyActionId actionId, const std::string& path,
                  const std::string& username, const std::string& processPath) const;

    // The entries in memory, in the order they were loaded or added.
    std::vector<DoNotShowFile> doNotShowFiles() const;

  private:
    DispatchQueue doNotShowQueue_;
    std::vector<DoNotShowFile> doNotShowFiles_;
};

}  // namespace qm
