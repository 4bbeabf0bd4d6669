#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "shared/foundation/QMCacheMemoryValue.h"
#include "shared/foundation/QMCostLimitedCache.h"

namespace qm {

// A key-to-set-of-values cache bounded by memory: an entry costs the sum of
// the sizes of its distinct members. Lookups share the lock of their key's
// shard and run side by side on every thread that asks; inserts and removals
// hold it alone, which is what makes growing a stored set in place safe, and
// writers of keys in different shards do not wait for one another.
template <class Key, class Value, class KeyHash = std::hash<Key>, class ValueHash = std::hash<Value>>
requires CacheMemoryValue<Value>
class QMValueSetCache {
  public:
    using Set = std::unordered_set<Value, ValueHash>;

    // The label names the cache for the reader of the code; the cache's own
    // lock orders its work.
    QMValueSetCache(const std::string& /*queueLabel*/, int64_t costLimit) : cache_(costLimit) {}

    void insert(const Key& key, const Value& value) {
        // A member already stored is the common case on the hot path (every
        // repeat of a decision inserts its permit again), and it needs only
        // the shared lock: nothing would change under the exclusive one.
        if (contains(key, value)) return;
        // Outside the lock: a value's size may take a while to count, and the
        // member's allocations would lengthen the exclusive section that
        // every reader waits for. A new key takes the whole set; a stored set
        // takes the member's node from it.
        const int64_t cost = valueInMemorySize(value);
        Set fresh{value};
        cache_.setOrGrowObject(
            key,
            [&] {
                return std::pair{std::move(fresh), cost};
            },
            [&](Set& stored) -> std::optional<int64_t> {
                if (stored.contains(value)) return std::nullopt;  // already a member
                stored.insert(fresh.extract(fresh.begin()));
                return cost;
            });
        // What was not taken is freed here, after the lock.
    }
    // The stored member equal to `value`, which may differ from it in fields
    // that equality ignores.
    std::optional<Value> getCachedValue(const Key& key, const Value& value) const {
        std::optional<Value> member;
        cache_.read(key, [&](const Set& stored) {
            if (const auto found = stored.find(value); found != stored.end()) member = *found;
        });
        return member;
    }
    bool contains(const Key& key, const Value& value) const {
        bool found = false;
        cache_.read(key, [&](const Set& stored) { found = stored.contains(value); });
        return found;
    }
    void remove(const Key& key) { cache_.removeObject(key); }
    void removeAll() { cache_.removeAllObjects(); }
    std::optional<Set> operator[](const Key& key) const { return cache_.object(key); }

  private:
    QMCostLimitedCache<Key, Set, KeyHash> cache_;
};

}  // namespace qm
