#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/foundation/StripedRWLock.h"

namespace qm {

// A thread-safe in-memory cache whose entries carry a cost; a total cost
// limit of zero or less means no limit.
//
// The keys are spread by hash over shards, each with its own lock, its own
// equal share of the limit and its own age order: writers on keys of
// different shards never wait for one another, which is what lets many
// threads that each store an answer run side by side. When a shard's summed
// cost passes its share, the entries it stored longest ago go first until
// it is back within it; there is no order across shards. A limit too small
// to give every shard a useful share keeps fewer shards, down to one, which
// is then oldest-first over the whole cache. Lookups take their shard's
// shared lock only and do not reorder anything, so they run side by side on
// any number of threads.
template <class Key, class Value, class Hash = std::hash<Key>>
class QMCostLimitedCache {
  public:
    static constexpr std::size_t maxShardCount = 32;
    // The least share of the limit a shard is given: well above what one
    // cached record costs, so that splitting never turns away an entry the
    // whole limit would have held.
    static constexpr int64_t minimumShardShare = int64_t{1} << 20;

    explicit QMCostLimitedCache(int64_t totalCostLimit = 0)
        : totalCostLimit_(totalCostLimit),
          shardCount_(shardCountFor(totalCostLimit)),
          shardCostLimit_(totalCostLimit > 0 ? totalCostLimit / static_cast<int64_t>(shardCount_) : 0),
          shards_(std::make_unique<Shard[]>(shardCount_)) {}
    QMCostLimitedCache(const QMCostLimitedCache&) = delete;
    QMCostLimitedCache& operator=(const QMCostLimitedCache&) = delete;

    std::optional<Value> object(const Key& key) const {
        const Shard& shard = shardOf(key);
        std::shared_lock guard(shard.lock);
        const auto found = shard.entries.find(key);
        if (found == shard.entries.end()) return std::nullopt;
        return found->second.value;
    }
    // Calls read(const Value&) on the entry under the shared lock; false on a miss.
    template <class F>
    bool read(const Key& key, F&& read) const {
        const Shard& shard = shardOf(key);
        std::shared_lock guard(shard.lock);
        const auto found = shard.entries.find(key);
        if (found == shard.entries.end()) return false;
        std::forward<F>(read)(found->second.value);
        return true;
    }
    // Stores or replaces the key's entry with its cost; the entry becomes
    // the newest of its shard.
    void setObject(const Key& key, Value value, int64_t cost) {
        Shard& shard = shardOf(key);
        std::unique_lock guard(shard.lock);
        auto found = shard.entries.find(key);
        if (found == shard.entries.end()) {
            found = shard.entries.emplace(key, Entry{std::move(value), cost, {}}).first;
            found->second.age = shard.age.insert(shard.age.end(), &found->first);
        } else {
            shard.cost -= found->second.cost;
            found->second.value = std::move(value);
            found->second.cost = cost;
            shard.age.splice(shard.age.end(), shard.age, found->second.age);
        }
        shard.cost += cost;
        evictLocked(shard);
    }
    // Stores make() -> {value, cost} as the newest entry on a miss; on a hit,
    // grow(Value&) may change the stored value in place and returns the cost
    // it added, or nothing when it left the value as it was. A grown entry
    // becomes the newest of its shard. One exclusive section, so no reader
    // sees the value half changed and no other writer comes in between.
    template <class Make, class Grow>
    void setOrGrowObject(const Key& key, Make&& make, Grow&& grow) {
        Shard& shard = shardOf(key);
        std::unique_lock guard(shard.lock);
        auto found = shard.entries.find(key);
        if (found == shard.entries.end()) {
            auto [value, cost] = std::forward<Make>(make)();
            found = shard.entries.emplace(key, Entry{std::move(value), cost, {}}).first;
            found->second.age = shard.age.insert(shard.age.end(), &found->first);
            shard.cost += cost;
        } else {
            const std::optional<int64_t> added = std::forward<Grow>(grow)(found->second.value);
            if (!added) return;
            found->second.cost += *added;
            shard.cost += *added;
            shard.age.splice(shard.age.end(), shard.age, found->second.age);
        }
        evictLocked(shard);
    }
    void removeObject(const Key& key) {
        Shard& shard = shardOf(key);
        std::unique_lock guard(shard.lock);
        const auto found = shard.entries.find(key);
        if (found == shard.entries.end()) return;
        eraseLocked(shard, found);
    }
    // Empties every shard in one step: all shards are held at once, so no
    // reader sees some emptied and others not, and whatever was stored
    // before the call is gone when it returns. The entries are taken out
    // under the locks and freed after them, so the launches waiting on the
    // cache do not wait for millions of frees.
    void removeAllObjects() {
        std::vector<std::pair<Entries, std::list<const Key*>>> taken(shardCount_);
        for (std::size_t index = 0; index < shardCount_; ++index) shards_[index].lock.lock();
        for (std::size_t index = 0; index < shardCount_; ++index) {
            Shard& shard = shards_[index];
            taken[index].first.swap(shard.entries);
            taken[index].second.swap(shard.age);
            shard.cost = 0;
        }
        for (std::size_t index = shardCount_; index-- > 0;) shards_[index].lock.unlock();
    }

    int64_t totalCostLimit() const { return totalCostLimit_; }
    // The sum of the shards' costs, each read under its own lock.
    int64_t totalCost() const {
        int64_t total = 0;
        for (std::size_t index = 0; index < shardCount_; ++index) {
            std::shared_lock guard(shards_[index].lock);
            total += shards_[index].cost;
        }
        return total;
    }
    size_t count() const {
        size_t total = 0;
        for (std::size_t index = 0; index < shardCount_; ++index) {
            std::shared_lock guard(shards_[index].lock);
            total += shards_[index].entries.size();
        }
        return total;
    }

    // How the keys are spread: the number of shards, the share of the limit
    // each holds (zero without a limit) and the shard of a key.
    std::size_t shardCount() const { return shardCount_; }
    int64_t shardCostLimit() const { return shardCostLimit_; }
    std::size_t shardIndex(const Key& key) const {
        // The multiply spreads hashes whose low bits say little (an integer
        // hashed to itself); its high half picks the shard.
        const uint64_t mixed = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed >> 32) % shardCount_;
    }

  private:
    struct Entry {
        Value value;
        int64_t cost;
        typename std::list<const Key*>::iterator age;
    };
    using Entries = std::unordered_map<Key, Entry, Hash>;

    struct Shard {
        mutable StripedRWLock lock;
        Entries entries;
        std::list<const Key*> age;  // oldest store first
        int64_t cost = 0;
    };

    static std::size_t shardCountFor(int64_t totalCostLimit) {
        if (totalCostLimit <= 0) return maxShardCount;
        return static_cast<std::size_t>(
            std::clamp<int64_t>(totalCostLimit / minimumShardShare, 1, static_cast<int64_t>(maxShardCount)));
    }

    Shard& shardOf(const Key& key) { return shards_[shardIndex(key)]; }
    const Shard& shardOf(const Key& key) const { return shards_[shardIndex(key)]; }

    static void eraseLocked(Shard& shard, typename Entries::iterator found) {
        shard.cost -= found->second.cost;
        shard.age.erase(found->second.age);
        shard.entries.erase(found);
    }
    void evictLocked(Shard& shard) const {
        if (shardCostLimit_ <= 0) return;
        while (shard.cost > shardCostLimit_ && !shard.age.empty())
            eraseLocked(shard, shard.entries.find(*shard.age.front()));
    }

    const int64_t totalCostLimit_;
    const std::size_t shardCount_;
    const int64_t shardCostLimit_;
    const std::unique_ptr<Shard[]> shards_;
};

}  // namespace qm
