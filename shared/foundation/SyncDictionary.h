#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/foundation/RWLock.h"

namespace qm {

// A hash map behind its own read-write lock; each operation holds the lock
// for its whole run.
template <class Key, class Value, class Hash = std::hash<Key>>
class SyncDictionary {
  public:
    SyncDictionary() = default;
    SyncDictionary(const SyncDictionary&) = delete;
    SyncDictionary& operator=(const SyncDictionary&) = delete;

    int64_t count() const {
        RWLock::ReadGuard guard(rwLock_);
        return static_cast<int64_t>(dict_.size());
    }
    bool isEmpty() const {
        RWLock::ReadGuard guard(rwLock_);
        return dict_.empty();
    }
    void insert(const Key& key, Value value) {
        RWLock::WriteGuard guard(rwLock_);
        dict_.insert_or_assign(key, std::move(value));
    }
    void removeAll() {
        RWLock::WriteGuard guard(rwLock_);
        dict_.clear();
    }
    bool contains(const Key& key) const {
        RWLock::WriteGuard guard(rwLock_);
        return dict_.contains(key);
    }
    // Every key, in no set order, and an empty map, in one lock section.
    std::vector<Key> getKeysAndCleanup() {
        RWLock::WriteGuard guard(rwLock_);
        std::vector<Key> keys;
        keys.reserve(dict_.size());
        for (auto& entry : dict_) keys.push_back(entry.first);
        dict_.clear();
        return keys;
    }
    std::optional<Value> value(const Key& key) const {
        RWLock::ReadGuard guard(rwLock_);
        const auto found = dict_.find(key);
        if (found == dict_.end()) return std::nullopt;
        return found->second;
    }
    // Writing nothing leaves an existing entry in place; removeValue removes.
    void setValue(const Key& key, std::optional<Value> value) {
        if (!value) return;
        insert(key, std::move(*value));
    }
    // change(std::optional<Value>&) sees the key's value (or nothing) under
    // the exclusive lock; a value left in it is stored under the key.
    template <class F>
    void modifyValue(const Key& key, F&& change) {
        RWLock::WriteGuard guard(rwLock_);
        const auto found = dict_.find(key);
        std::optional<Value> value =
            found == dict_.end() ? std::nullopt : std::optional<Value>(found->second);
        std::forward<F>(change)(value);
        if (!value) return;
        if (found == dict_.end()) {
            dict_.emplace(key, std::move(*value));
        } else {
            found->second = std::move(*value);
        }
    }
    std::optional<Value> removeValue(const Key& key) {
        RWLock::WriteGuard guard(rwLock_);
        const auto found = dict_.find(key);
        if (found == dict_.end()) return std::nullopt;
        std::optional<Value> removed(std::move(found->second));
        dict_.erase(found);
        return removed;
    }

  private:
    mutable RWLock rwLock_;
    std::unordered_map<Key, Value, Hash> dict_;
};

}  // namespace qm
