#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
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
    // Compared through std::equal_to<> so that a value hash that accepts
    // probes (is_transparent) makes the set's lookups accept them too.
    using Set = std::unordered_set<Value, ValueHash, std::equal_to<>>;

    // The label names the cache for the reader of the code; the cache's own
    // lock orders its work.
    QMValueSetCache(const std::string& /*queueLabel*/, int64_t costLimit) : cache_(costLimit) {}

    void insert(const Key& key, const Value& value) {
        if (contains(key, value)) return;
        insertNew(key, Value(value));
    }
    // The caller's value becomes the member, so that a new member costs no
    // copy; it is left unspecified when the key already holds an equal one.
    void insert(const Key& key, Value&& value) {
        if (contains(key, value)) return;
        insertNew(key, std::move(value));
    }
    // The same for a value the caller has just failed to find under the key
    // (a new decision's permit, say): asking again under the shared lock
    // would find nothing. One that came in meanwhile is kept, as by insert.
    void insertMissing(const Key& key, Value&& value) { insertNew(key, std::move(value)); }
    // The stored member equal to `value`, which may differ from it in fields
    // that equality ignores.
    std::optional<Value> getCachedValue(const Key& key, const Value& value) const {
        std::optional<Value> member;
        cache_.read(key, [&](const Set& stored) {
            if (const auto found = stored.find(value); found != stored.end()) member = *found;
        });
        return member;
    }
    // The same for a probe that stands for a value (see contains).
    template <class Probe>
    requires(!std::same_as<Probe, Value>) && requires { typename ValueHash::is_transparent; }
    std::optional<Value> getCachedValue(const Key& key, const Probe& probe) const {
        std::optional<Value> member;
        cache_.read(key, [&](const Set& stored) {
            if (const auto found = stored.find(probe); found != stored.end()) member = *found;
        });
        return member;
    }
    bool contains(const Key& key, const Value& value) const {
        bool found = false;
        cache_.read(key, [&](const Set& stored) { found = stored.contains(value); });
        return found;
    }
    // Membership of a probe that stands for a value without being one (its
    // identity text, say), where the value hash accepts it: the lookup then
    // builds no value.
    template <class Probe>
    requires(!std::same_as<Probe, Value>) && requires { typename ValueHash::is_transparent; }
    bool contains(const Key& key, const Probe& probe) const {
        bool found = false;
        cache_.read(key, [&](const Set& stored) { found = stored.contains(probe); });
        return found;
    }
    void remove(const Key& key) { cache_.removeObject(key); }
    void removeAll() { cache_.removeAllObjects(); }
    std::optional<Set> operator[](const Key& key) const { return cache_.object(key); }

  private:
    void insertNew(const Key& key, Value&& value) {
        // A member already stored is the common case for insert (every repeat
        // of a decision inserts its permit again), so insert asks for it under
        // the shared lock first: nothing would change under the exclusive one.
        // The cost is counted and the member's node made outside the lock: a
        // value's size may take a while to count, and the member's allocations
        // would lengthen the exclusive section that every reader waits for. A
        // new key takes the whole set; a stored set takes the member's node
        // from it.
        const int64_t cost = valueInMemorySize(value);
        Set fresh;
        fresh.insert(std::move(value));
        cache_.setOrGrowObject(
            key,
            [&] {
                return std::pair{std::move(fresh), cost};
            },
            [&](Set& stored) -> std::optional<int64_t> {
                if (stored.contains(*fresh.begin())) return std::nullopt;  // came in meanwhile
                stored.insert(fresh.extract(fresh.begin()));
                return cost;
            });
        // What was not taken is freed here, after the lock.
    }

    QMCostLimitedCache<Key, Set, KeyHash> cache_;
};

}  // namespace qm
