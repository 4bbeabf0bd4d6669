#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shared/foundation/QMCacheMemoryValue.h"
#include "shared/foundation/QMCostLimitedCache.h"
#include "shared/foundation/QMMemberSet.h"

namespace qm {

// A key-to-set-of-values cache bounded by memory: an entry costs the sum of
// the sizes of its distinct members. Lookups take no lock and write no shared
// memory, on every thread that asks; a stored set is never changed, a grown
// one replaces it whole, and writers of keys in different shards do not wait
// for one another. The calls that take a hash take the key's `hashOf`, for a
// caller that asks several caches about one key.
template <class Key, class Value, class KeyHash = std::hash<Key>, class ValueHash = std::hash<Value>>
requires CacheMemoryValue<Value>
class QMValueSetCache {
  public:
    // A value hash that accepts probes (is_transparent) makes the set's
    // lookups accept them too.
    using Set = QMMemberSet<Value, ValueHash>;

    // The label names the cache for the reader of the code; the cache's own
    // lock orders its work.
    QMValueSetCache(const std::string& /*queueLabel*/, int64_t costLimit) : cache_(costLimit) {}

    static std::size_t hashOf(const Key& key) { return QMCostLimitedCache<Key, Set, KeyHash>::hashOf(key); }

    void insert(const Key& key, const Value& value) {
        const std::size_t hash = hashOf(key);
        if (contains(key, hash, value)) return;
        insertNew(key, hash, Value(value));
    }
    // The caller's value becomes the member, so that a new member costs no
    // copy; it is left unspecified when the key already holds an equal one.
    void insert(const Key& key, Value&& value) { insert(key, hashOf(key), std::move(value)); }
    void insert(const Key& key, std::size_t hash, Value&& value) {
        if (contains(key, hash, value)) return;
        insertNew(key, hash, std::move(value));
    }
    // The same for a value the caller has just failed to find under the key
    // (a new decision's permit, say): asking again would find nothing. One
    // that came in meanwhile is kept, as by insert.
    void insertMissing(const Key& key, Value&& value) { insertNew(key, hashOf(key), std::move(value)); }
    void insertMissing(const Key& key, std::size_t hash, Value&& value) {
        insertNew(key, hash, std::move(value));
    }
    // The stored member equal to `value`, which may differ from it in fields
    // that equality ignores.
    std::optional<Value> getCachedValue(const Key& key, const Value& value) const {
        return findMember(key, hashOf(key), value);
    }
    // The same for a probe that stands for a value (see contains).
    template <class Probe>
    requires(!std::same_as<Probe, Value>) && requires { typename ValueHash::is_transparent; }
    std::optional<Value> getCachedValue(const Key& key, const Probe& probe) const {
        return findMember(key, hashOf(key), probe);
    }
    template <class Probe>
    requires(!std::same_as<Probe, Value>) && requires { typename ValueHash::is_transparent; }
    std::optional<Value> getCachedValue(const Key& key, std::size_t hash, const Probe& probe) const {
        return findMember(key, hash, probe);
    }
    // Calls visit(const Value&) on the stored member equal to the probe while
    // it is sure to stay whole, without copying it; false when there is none.
    template <class Probe, class Visit>
    bool visitMember(const Key& key, std::size_t hash, const Probe& probe, Visit&& visit) const {
        bool found = false;
        cache_.read(key, hash, [&](const Set& stored) {
            if (const Value* member = memberOf(stored, probe)) {
                found = true;
                std::forward<Visit>(visit)(*member);
            }
        });
        return found;
    }
    bool contains(const Key& key, const Value& value) const { return contains(key, hashOf(key), value); }
    bool contains(const Key& key, std::size_t hash, const Value& value) const {
        bool found = false;
        cache_.read(key, hash, [&](const Set& stored) { found = memberOf(stored, value) != nullptr; });
        return found;
    }
    // Membership of a probe that stands for a value without being one (its
    // identity text, say), where the value hash accepts it: the lookup then
    // builds no value.
    template <class Probe>
    requires(!std::same_as<Probe, Value>) && requires { typename ValueHash::is_transparent; }
    bool contains(const Key& key, const Probe& probe) const { return contains(key, hashOf(key), probe); }
    template <class Probe>
    requires(!std::same_as<Probe, Value>) && requires { typename ValueHash::is_transparent; }
    bool contains(const Key& key, std::size_t hash, const Probe& probe) const {
        bool found = false;
        cache_.read(key, hash, [&](const Set& stored) { found = memberOf(stored, probe) != nullptr; });
        return found;
    }
    void remove(const Key& key) { cache_.removeObject(key); }
    void removeAll() { cache_.removeAllObjects(); }
    std::optional<Set> operator[](const Key& key) const { return cache_.object(key); }

  private:
    template <class Probe>
    static const Value* memberOf(const Set& stored, const Probe& probe) {
        return stored.find(probe);
    }

    template <class Probe>
    std::optional<Value> findMember(const Key& key, std::size_t hash, const Probe& probe) const {
        std::optional<Value> member;
        cache_.read(key, hash, [&](const Set& stored) {
            if (const Value* found = memberOf(stored, probe)) member = *found;
        });
        return member;
    }

    void insertNew(const Key& key, std::size_t hash, Value&& value) {
        // The cost is counted outside the writers' section: a value's size
        // may take a while to count. A new key's set is made in its entry
        // from its one member, which it holds inline, so making it allocates
        // nothing; a stored set is copied with the member added, and the copy
        // replaces it.
        const int64_t cost = valueInMemorySize(value);
        cache_.setOrReplaceObject(
            key, hash,
            [&] {
                return std::pair<Value&&, int64_t>{std::move(value), cost};
            },
            [&](const Set& stored) -> std::optional<std::pair<Set, int64_t>> {
                if (stored.contains(value)) return std::nullopt;  // came in meanwhile
                Set grown = stored;
                grown.insert(std::move(value));
                return std::pair{std::move(grown), cost};
            });
    }

    QMCostLimitedCache<Key, Set, KeyHash> cache_;
};

}  // namespace qm
