/*
 * Pairs a list in order of arrival with a hash index whose keys refer to the records inside the
 * list's own nodes. Each change therefore updates both under one write lock, while readers get a
 * copy made under the read lock.
 */
#include "agent/reporting/BlockedStorage.h"

#include "shared/models/QMModelHashing.h"

namespace qm {

std::size_t BlockedStorage::ItemHash::operator()(const NotificationFileInfo& info) const {
    return QMHasher().add(info.hashValue()).add(info.dateTime()).value();
}

void BlockedStorage::eraseLocked(Items::iterator item) {
    // The index entry goes first because its key refers into the list node; with the node gone,
    // the lookup would hash a destroyed record.
    members_.erase(std::cref(*item));
    blockedFilesList_.erase(item);
}

void BlockedStorage::add(NotificationFileInfo info) {
    RWLock::WriteGuard guard(rwLock_);
    // An equal record leaves before the size check, so replacing one in a full list pushes out no
    // other.
    if (const auto found = members_.find(std::cref(info)); found != members_.end())
        eraseLocked(found->second);
    if (blockedFilesList_.size() >= maximumCount) eraseLocked(blockedFilesList_.begin());
    blockedFilesList_.push_back(std::move(info));
    members_.emplace(std::cref(blockedFilesList_.back()), std::prev(blockedFilesList_.end()));
}

std::vector<NotificationFileInfo> BlockedStorage::getBlockedFiles() const {
    RWLock::ReadGuard guard(rwLock_);
    return {blockedFilesList_.begin(), blockedFilesList_.end()};
}

void BlockedStorage::removeAll() {
    RWLock::WriteGuard guard(rwLock_);
    members_.clear();
    blockedFilesList_.clear();
}

void BlockedStorage::remove(const std::string& filePath, const std::optional<std::string>& username) {
    RWLock::WriteGuard guard(rwLock_);
    for (auto item = blockedFilesList_.begin(); item != blockedFilesList_.end();) {
        // Taken before the erase, which invalidates `item`.
        const auto next = std::next(item);
        if (item->fullPath() == filePath && (!username || item->username() == *username)) eraseLocked(item);
        item = next;
    }
}

}  // namespace qm
