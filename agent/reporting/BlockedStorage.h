#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/foundation/RWLock.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm {

// The items blocked since the agent started, for the main application's
// blocked-items window. Kept in memory only. A program blocked in a loop
// would grow the list without end, so it keeps the newest `maximumCount`
// items and drops the oldest.
class BlockedStorage {
  public:
    static constexpr std::size_t maximumCount = 1000;

    BlockedStorage() = default;
    BlockedStorage(const BlockedStorage&) = delete;
    BlockedStorage& operator=(const BlockedStorage&) = delete;

    // An equal item already held is replaced by this one, which becomes the
    // newest.
    void add(NotificationFileInfo info);
    // A copy, oldest first, so that callers encode it without the lock.
    std::vector<NotificationFileInfo> getBlockedFiles() const;
    void removeAll();
    // Every item whose full path is exactly this one, letter case included;
    // only `username`'s items when one is given.
    void remove(const std::string& filePath, const std::optional<std::string>& username = std::nullopt);

  private:
    // The record's own hash leaves out the date, so the blocks of one program
    // started in a loop would all share one bucket and every add would compare
    // against all of them. The date is compared anyway, so hashing it too
    // still agrees with equality.
    struct ItemHash {
        std::size_t operator()(const NotificationFileInfo& info) const;
    };

    using Items = std::list<NotificationFileInfo>;

    // Under the lock: the items in the order they were added, and the set of
    // them by equality, so that adding, replacing and dropping the oldest
    // take the same time however long the list is.
    void eraseLocked(Items::iterator item);

    mutable RWLock rwLock_;
    Items blockedFilesList_;
    std::unordered_map<std::reference_wrapper<const NotificationFileInfo>, Items::iterator, ItemHash,
                       std::equal_to<NotificationFileInfo>>
        members_;
};

}  // namespace qm
