#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
        const HashedKeyView probe{key, Hash{}(key)};
        const Shard& shard = shardOf(probe.hash);
        std::shared_lock guard(shard.lock);
        const auto found = shard.entries.find(probe);
        if (found == shard.entries.end()) return std::nullopt;
        return found->second.value;
    }
    // Calls read(const Value&) on the entry under the shared lock; false on a miss.
    template <class F>
    bool read(const Key& key, F&& read) const {
        const HashedKeyView probe{key, Hash{}(key)};
        const Shard& shard = shardOf(probe.hash);
        std::shared_lock guard(shard.lock);
        const auto found = shard.entries.find(probe);
        if (found == shard.entries.end()) return false;
        std::forward<F>(read)(found->second.value);
        return true;
    }
    // Stores or replaces the key's entry with its cost; the entry becomes
    // the newest of its shard.
    void setObject(const Key& key, Value value, int64_t cost) {
        const HashedKeyView probe{key, Hash{}(key)};
        Shard& shard = shardOf(probe.hash);
        std::unique_lock guard(shard.lock);
        auto found = shard.entries.find(probe);
        if (found == shard.entries.end()) {
            found = shard.entries.emplace(HashedKey{key, probe.hash}, Entry{std::move(value), cost}).first;
            shard.makeNewest(*found);
        } else {
            shard.cost -= found->second.cost;
            found->second.value = std::move(value);
            found->second.cost = cost;
            shard.unlink(*found);
            shard.makeNewest(*found);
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
        const HashedKeyView probe{key, Hash{}(key)};
        Shard& shard = shardOf(probe.hash);
        std::unique_lock guard(shard.lock);
        auto found = shard.entries.find(probe);
        if (found == shard.entries.end()) {
            auto [value, cost] = std::forward<Make>(make)();
            found = shard.entries.emplace(HashedKey{key, probe.hash}, Entry{std::move(value), cost}).first;
            shard.makeNewest(*found);
            shard.cost += cost;
        } else {
            const std::optional<int64_t> added = std::forward<Grow>(grow)(found->second.value);
            if (!added) return;
            found->second.cost += *added;
            shard.cost += *added;
            shard.unlink(*found);
            shard.makeNewest(*found);
        }
        evictLocked(shard);
    }
    void removeObject(const Key& key) {
        const HashedKeyView probe{key, Hash{}(key)};
        Shard& shard = shardOf(probe.hash);
        std::unique_lock guard(shard.lock);
        const auto found = shard.entries.find(probe);
        if (found == shard.entries.end()) return;
        eraseLocked(shard, found);
    }
    // Empties every shard in one step: all shards are held at once, so no
    // reader sees some emptied and others not, and whatever was stored
    // before the call is gone when it returns. The entries are taken out
    // under the locks and freed after them, so the launches waiting on the
    // cache do not wait for millions of frees.
    void removeAllObjects() {
        std::vector<Entries> taken(shardCount_);
        for (std::size_t index = 0; index < shardCount_; ++index) shards_[index].lock.lock();
        for (std::size_t index = 0; index < shardCount_; ++index) {
            Shard& shard = shards_[index];
            taken[index].swap(shard.entries);
            shard.oldest = shard.newest = nullptr;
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
    std::size_t shardIndex(const Key& key) const { return shardIndexOf(Hash{}(key)); }

  private:
    // A key is hashed once per call: the one hash picks the shard and, kept
    // beside the stored key, its bucket, so that neither a lookup nor a
    // rehash hashes a key again. Keys compare by hash first.
    struct HashedKey {
        Key key;
        std::size_t hash;
    };
    struct HashedKeyView {
        const Key& key;
        std::size_t hash;
    };
    struct StoredHash {
        using is_transparent = void;
        std::size_t operator()(const HashedKey& stored) const noexcept { return stored.hash; }
        std::size_t operator()(const HashedKeyView& probe) const noexcept { return probe.hash; }
    };
    struct SameKey {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.hash == b.hash && a.key == b.key;
        }
    };

    // A shard's entries are linked from the oldest store to the newest
    // through the entries themselves (a map's entries stay where they are):
    // a new key costs no node of an order list beside its own.
    struct Entry;
    using Node = std::pair<const HashedKey, Entry>;
    struct Entry {
        Value value;
        int64_t cost;
        Node* older = nullptr;
        Node* newer = nullptr;
    };
    using Entries = std::unordered_map<HashedKey, Entry, StoredHash, SameKey>;

    struct Shard {
        mutable StripedRWLock lock;
        Entries entries;
        Node* oldest = nullptr;
        Node* newest = nullptr;
        int64_t cost = 0;

        void makeNewest(Node& node) {
            node.second.older = newest;
            node.second.newer = nullptr;
            (newest ? newest->second.newer : oldest) = &node;
            newest = &node;
        }
        void unlink(Node& node) {
            (node.second.older ? node.second.older->second.newer : oldest) = node.second.newer;
            (node.second.newer ? node.second.newer->second.older : newest) = node.second.older;
        }
    };

    static std::size_t shardCountFor(int64_t totalCostLimit) {
        if (totalCostLimit <= 0) return maxShardCount;
        return static_cast<std::size_t>(
            std::clamp<int64_t>(totalCostLimit / minimumShardShare, 1, static_cast<int64_t>(maxShardCount)));
    }

    std::size_t shardIndexOf(std::size_t hash) const {
        // The multiply spreads hashes whose low bits say little (an integer
        // hashed to itself); its high half picks the shard.
        const uint64_t mixed = static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed >> 32) % shardCount_;
    }
    Shard& shardOf(std::size_t hash) { return shards_[shardIndexOf(hash)]; }
    const Shard& shardOf(std::size_t hash) const { return shards_[shardIndexOf(hash)]; }

    static void eraseLocked(Shard& shard, typename Entries::iterator found) {
        shard.cost -= found->second.cost;
        shard.unlink(*found);
        shard.entries.erase(found);
    }
    void evictLocked(Shard& shard) const {
        if (shardCostLimit_ <= 0) return;
        while (shard.cost > shardCostLimit_ && shard.oldest)
            eraseLocked(shard, shard.entries.find(shard.oldest->first));
    }

    const int64_t totalCostLimit_;
    const std::size_t shardCount_;
    const int64_t shardCostLimit_;
    const std::unique_ptr<Shard[]> shards_;
};

}  // namespace qm
