/*
 * Guards a hash map by holding a scoped lock for the whole of each method, exclusive for changes
 * and shared for lookups. One call is therefore atomic, but a check followed by an insert is two
 * separate holds.
 */
#pragma once

#include <optional>
#include <unordered_map>

#include "shared/foundation/RWLock.h"

namespace qm {

// A hash map behind its own read-write lock.
template <class Key, class Value, class Hash = std::hash<Key>>
class RWLockDict {
  public:
    RWLockDict() = default;
    RWLockDict(const RWLockDict&) = delete;
    RWLockDict& operator=(const RWLockDict&) = delete;

    void insert(const Key& key, Value value) {
        RWLock::WriteGuard guard(rwLock_);
        dict_.insert_or_assign(key, std::move(value));
    }
    void remove(const Key& key) {
        RWLock::WriteGuard guard(rwLock_);
        dict_.erase(key);
    }
    // The copy is made before the guard releases the lock, so a later insert or remove cannot
    // affect the caller's result.
    std::optional<Value> getValue(const Key& key) const {
        RWLock::ReadGuard guard(rwLock_);
        const auto found = dict_.find(key);
        if (found == dict_.end()) return std::nullopt;
        return found->second;
    }
    bool containsKey(const Key& key) const {
        RWLock::ReadGuard guard(rwLock_);
        return dict_.contains(key);
    }
    // Linear in the map's size, and writers wait throughout.
    bool containsValue(const Value& value) const {
        RWLock::ReadGuard guard(rwLock_);
        for (const auto& entry : dict_) {
            if (entry.second == value) return true;
        }
        return false;
    }

  private:
    mutable RWLock rwLock_;
    std::unordered_map<Key, Value, Hash> dict_;
};

}  // namespace qm
