#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "shared/foundation/StripedRWLock.h"

namespace qm {

// A thread-safe in-memory cache whose entries carry a cost. When the summed
// cost passes the total cost limit, the entries stored longest ago go first
// until the sum is back within it; a limit of zero or less means no limit.
// Lookups take the shared lock only and do not reorder anything, so they run
// side by side on any number of threads.
template <class Key, class Value, class Hash = std::hash<Key>>
class QMCostLimitedCache {
  public:
    explicit QMCostLimitedCache(int64_t totalCostLimit = 0) : totalCostLimit_(totalCostLimit) {}
    QMCostLimitedCache(const QMCostLimitedCache&) = delete;
    QMCostLimitedCache& operator=(const QMCostLimitedCache&) = delete;

    std::optional<Value> object(const Key& key) const {
        std::shared_lock guard(rwLock_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        return found->second.value;
    }
    // Calls read(const Value&) on the entry under the shared lock; false on a miss.
    template <class F>
    bool read(const Key& key, F&& read) const {
        std::shared_lock guard(rwLock_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return false;
        std::forward<F>(read)(found->second.value);
        return true;
    }
    // Stores or replaces the key's entry with its cost; the entry becomes
    // the newest.
    void setObject(const Key& key, Value value, int64_t cost) {
        std::unique_lock guard(rwLock_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            found = entries_.emplace(key, Entry{std::move(value), cost, {}}).first;
            found->second.age = age_.insert(age_.end(), &found->first);
        } else {
            totalCost_ -= found->second.cost;
            found->second.value = std::move(value);
            found->second.cost = cost;
            age_.splice(age_.end(), age_, found->second.age);
        }
        totalCost_ += cost;
        evictLocked();
    }
    // Stores make() -> {value, cost} as the newest entry on a miss; on a hit,
    // grow(Value&) may change the stored value in place and returns the cost
    // it added, or nothing when it left the value as it was. A grown entry
    // becomes the newest. One exclusive section, so no reader sees the value
    // half changed and no other writer comes in between.
    template <class Make, class Grow>
    void setOrGrowObject(const Key& key, Make&& make, Grow&& grow) {
        std::unique_lock guard(rwLock_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            auto [value, cost] = std::forward<Make>(make)();
            found = entries_.emplace(key, Entry{std::move(value), cost, {}}).first;
            found->second.age = age_.insert(age_.end(), &found->first);
            totalCost_ += cost;
        } else {
            const std::optional<int64_t> added = std::forward<Grow>(grow)(found->second.value);
            if (!added) return;
            found->second.cost += *added;
            totalCost_ += *added;
            age_.splice(age_.end(), age_, found->second.age);
        }
        evictLocked();
    }
    void removeObject(const Key& key) {
        std::unique_lock guard(rwLock_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return;
        eraseLocked(found);
    }
    void removeAllObjects() {
        std::unique_lock guard(rwLock_);
        age_.clear();
        entries_.clear();
        totalCost_ = 0;
    }

    int64_t totalCostLimit() const { return totalCostLimit_; }
    int64_t totalCost() const {
        std::shared_lock guard(rwLock_);
        return totalCost_;
    }
    size_t count() const {
        std::shared_lock guard(rwLock_);
        return entries_.size();
    }

  private:
    struct Entry {
        Value value;
        int64_t cost;
        typename std::list<const Key*>::iterator age;
    };
    using Entries = std::unordered_map<Key, Entry, Hash>;

    void eraseLocked(typename Entries::iterator found) {
        totalCost_ -= found->second.cost;
        age_.erase(found->second.age);
        entries_.erase(found);
    }
    void evictLocked() {
        if (totalCostLimit_ <= 0) return;
        while (totalCost_ > totalCostLimit_ && !age_.empty()) eraseLocked(entries_.find(*age_.front()));
    }

    const int64_t totalCostLimit_;
    mutable StripedRWLock rwLock_;
    Entries entries_;
    std::list<const Key*> age_;  // oldest store first
    int64_t totalCost_ = 0;
};

}  // namespace qm
