#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/QMCacheMemoryValue.h"
#include "shared/foundation/QMCostLimitedCache.h"

namespace qm {

// A key-to-set-of-values cache bounded by memory: an entry costs the sum of
// the sizes of its distinct members. Reads run side by side on the cache's
// concurrent queue; inserts and removals are barriers, which is what makes
// growing a stored set in place safe. No operation may be called from a
// block of the cache's own queue.
template <class Key, class Value, class KeyHash = std::hash<Key>, class ValueHash = std::hash<Value>>
requires CacheMemoryValue<Value>
class QMValueSetCache {
  public:
    using Set = std::unordered_set<Value, ValueHash>;

    QMValueSetCache(const std::string& queueLabel, int64_t costLimit)
        : cache_(costLimit), cacheQueue_(queueLabel, DispatchQueue::Kind::concurrent) {}

    void insert(const Key& key, const Value& value) {
        cacheQueue_.syncBarrier([&] {
            const int64_t cost = valueInMemorySize(value);
            if (auto stored = cache_.object(key)) {
                if (!(*stored)->value.insert(value).second) return;  // already a member
                (*stored)->cost += cost;
                cache_.setObject(key, *stored, (*stored)->cost);
            } else {
                cache_.setObject(key, std::make_shared<InternalValue>(InternalValue{Set{value}, cost}), cost);
            }
        });
    }
    // The stored member equal to `value`, which may differ from it in fields
    // that equality ignores.
    std::optional<Value> getCachedValue(const Key& key, const Value& value) const {
        return cacheQueue_.sync([&]() -> std::optional<Value> {
            std::optional<Value> member;
            cache_.read(key, [&](const std::shared_ptr<InternalValue>& stored) {
                if (const auto found = stored->value.find(value); found != stored->value.end())
                    member = *found;
            });
            return member;
        });
    }
    bool contains(const Key& key, const Value& value) const {
        return cacheQueue_.sync([&] {
            bool found = false;
            cache_.read(key, [&](const std::shared_ptr<InternalValue>& stored) {
                found = stored->value.contains(value);
            });
            return found;
        });
    }
    void remove(const Key& key) {
        cacheQueue_.syncBarrier([&] { cache_.removeObject(key); });
    }
    void removeAll() {
        cacheQueue_.syncBarrier([&] { cache_.removeAllObjects(); });
    }
    std::optional<Set> operator[](const Key& key) const {
        return cacheQueue_.sync([&]() -> std::optional<Set> {
            std::optional<Set> set;
            cache_.read(key, [&](const std::shared_ptr<InternalValue>& stored) { set = stored->value; });
            return set;
        });
    }

  private:
    // Shared with the platform cache, so that a set grows in place.
    struct InternalValue {
        Set value;
        int64_t cost;
    };

    QMCostLimitedCache<Key, std::shared_ptr<InternalValue>, KeyHash> cache_;
    DispatchQueue cacheQueue_;
};

}  // namespace qm
