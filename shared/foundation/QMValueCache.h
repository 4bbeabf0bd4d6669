#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/foundation/QMCacheMemoryValue.h"
#include "shared/foundation/QMCostLimitedCache.h"

namespace qm {

// A key-to-value cache bounded by the summed memory size of its values. An
// entry may be evicted at any time once the sum passes the limit, so a miss
// is normal: the caller recomputes the value. Safe for concurrent use.
template <class Key, class Value, class Hash = std::hash<Key>>
requires CacheMemoryValue<Value> && std::equality_comparable<Value>
class QMValueCache {
  public:
    // The label is accepted for symmetry with QMValueSetCache and not used.
    QMValueCache(const std::string& /*queueLabel*/, int64_t costLimit) : cache_(costLimit) {}

    void insert(const Key& key, Value value) {
        const int64_t cost = valueInMemorySize(value);
        cache_.setObject(key, std::move(value), cost);
    }
    bool contains(const Key& key, const Value& value) const {
        bool equal = false;
        cache_.read(key, [&](const Value& stored) { equal = stored == value; });
        return equal;
    }
    void remove(const Key& key) { cache_.removeObject(key); }
    void removeAll() { cache_.removeAllObjects(); }
    std::optional<Value> operator[](const Key& key) const { return cache_.object(key); }
    std::size_t count() const { return cache_.count(); }
    // The value of the key a probe stands for (QMCostLimitedCache::readProbe).
    template <class Probe>
    std::optional<Value> probe(const Probe& probe, std::size_t hash) const {
        std::optional<Value> copy;
        cache_.readProbe(probe, hash, [&](const Value& value) { copy = value; });
        return copy;
    }

  private:
    QMCostLimitedCache<Key, Value, Hash> cache_;
};

}  // namespace qm
