#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/foundation/ReadCopyUpdate.h"

namespace qm {

// A value whose cache entry keeps a text of it in the entry's own allocation,
// behind the entry, and hands the value a view of it there; specialised beside
// such a value with
//   static constexpr bool kept = true;
//   std::string_view text(const Value&): the text to keep, empty for none;
//   Value viewing(std::string_view kept): the value again, viewing `kept`, a
//       copy of that text that lives exactly as long as the entry;
//   Value owning(Value&&): the value as stored when no text is kept.
// A value made in its entry from something else (a set from its one member,
// see setOrReplaceObject) has text and owning of that too.
// Only caches with text keys keep anything behind their entries.
template <class Value>
struct QMCacheEntryText {
    static constexpr bool kept = false;
};

// A thread-safe in-memory cache whose entries carry a cost; a total cost
// limit of zero or less means no limit.
//
// The keys are spread by hash over shards, each with its own writers' lock,
// its own equal share of the limit and its own age order: writers on keys
// of different shards never wait for one another, which is what lets many
// threads that each store an answer run side by side. When a shard's summed
// cost passes its share, the entries it stored longest ago go first until
// it is back within it; there is no order across shards. A limit too small
// to give every shard a useful share keeps fewer shards, down to one, which
// is then oldest-first over the whole cache.
//
// Lookups take no lock and write no shared memory (read-copy-update): a
// shard's entries sit in an open-addressed table of pointers to entries that
// never change once published. A writer publishes a new entry in place of the
// one it replaces, a new table in place of one it outgrew, and hands what it
// took out to rcu::retire, which frees it once no lookup can still be looking
// at it. A lookup therefore sees each entry whole, either before or after a
// change; lookups never reorder anything.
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
    // Nobody reads a cache that is going away: its entries go at once.
    ~QMCostLimitedCache() {
        for (std::size_t index = 0; index < shardCount_; ++index) {
            Table* table = shards_[index].table.load(std::memory_order_relaxed);
            table->ownsNodes = true;
            delete table;
        }
    }

    // The hash a key is stored under. A caller that asks several caches
    // about the same key hashes it once and passes the hash to the calls
    // that take one, which must be this very value.
    static std::size_t hashOf(const Key& key) { return Hash{}(key); }

    std::optional<Value> object(const Key& key) const { return object(key, hashOf(key)); }
    std::optional<Value> object(const Key& key, std::size_t hash) const {
        std::optional<Value> copy;
        read(key, hash, [&](const Value& value) { copy = value; });
        return copy;
    }
    // Calls read(const Value&) on the entry, which stays whole for the call
    // however writers change the cache meanwhile; false on a miss.
    template <class F>
    bool read(const Key& key, F&& read) const {
        return this->read(key, hashOf(key), std::forward<F>(read));
    }
    template <class F>
    bool read(const Key& key, std::size_t hash, F&& read) const {
        return readProbe(key, hash, std::forward<F>(read));
    }
    // The same for a probe that stands for a key without being one (the
    // key's fields viewed where they already are): `key == probe` must hold
    // exactly when the key equals the one the probe stands for, and `hash`
    // must be that key's hash. A key is a probe of itself.
    template <class Probe, class F>
    bool readProbe(const Probe& probe, std::size_t hash, F&& read) const {
        const rcu::ReadSection section;
        const Node* node = find(*shardOf(hash).table.load(std::memory_order_acquire), probe, hash);
        if (!node) return false;
        std::forward<F>(read)(node->value);
        return true;
    }
    // Stores or replaces the key's entry with its cost; the entry becomes
    // the newest of its shard.
    void setObject(const Key& key, Value value, int64_t cost) {
        setObject(key, hashOf(key), std::move(value), cost);
    }
    void setObject(const Key& key, std::size_t hash, Value value, int64_t cost) {
        Shard& shard = shardOf(hash);
        const std::lock_guard guard(shard.mutex);
        const Place place = locate(shard, key, hash);
        if (place.found == kNowhere) {
            insertLocked(shard, makeNode(key, hash, std::move(value), cost));
        } else {
            replaceLocked(shard, place.found, makeNode(key, hash, std::move(value), cost));
        }
        evictLocked(shard);
    }
    // Stores make() -> {value, cost} as the newest entry on a miss; on a hit,
    // grow(Value&) may change a copy of the stored value and returns the cost
    // it added, or nothing when it left the value as it was. A grown entry
    // replaces the stored one as the newest of its shard. One writer's
    // section, so no other writer comes in between.
    template <class Make, class Grow>
    void setOrGrowObject(const Key& key, Make&& make, Grow&& grow) {
        setOrReplaceObject(key, hashOf(key), std::forward<Make>(make),
                           [&](const Value& stored) -> std::optional<std::pair<Value, int64_t>> {
                               Value grown = stored;
                               const std::optional<int64_t> added = grow(grown);
                               if (!added) return std::nullopt;
                               return std::pair{std::move(grown), *added};
                           });
    }
    // The same with replace(const Value&) -> {new value, cost added}, or
    // nothing to keep the stored value: a value the caller can build grown
    // for less than a copy and a change. make() may also give, as an rvalue
    // reference, what a new value is made of in its entry (Value's explicit
    // constructor from it), which is then all that is built.
    template <class Make, class Replace>
    void setOrReplaceObject(const Key& key, std::size_t hash, Make&& make, Replace&& replace) {
        Shard& shard = shardOf(hash);
        const std::lock_guard guard(shard.mutex);
        const Place place = locate(shard, key, hash);
        if (place.found == kNowhere) {
            auto made = std::forward<Make>(make)();
            insertLocked(shard, makeNode(key, hash, std::move(made.first), made.second));
        } else {
            const Node& stored = *shard.table.load(std::memory_order_relaxed)
                                      ->slots[place.found]
                                      .load(std::memory_order_relaxed);
            auto replaced = std::forward<Replace>(replace)(stored.value);
            if (!replaced) return;
            replaceLocked(shard, place.found,
                          makeNode(key, hash, std::move(replaced->first), stored.cost + replaced->second));
        }
        evictLocked(shard);
    }
    void removeObject(const Key& key) { removeObject(key, hashOf(key)); }
    void removeObject(const Key& key, std::size_t hash) {
        Shard& shard = shardOf(hash);
        const std::lock_guard guard(shard.mutex);
        const Place place = locate(shard, key, hash);
        if (place.found != kNowhere) eraseLocked(shard, place.found);
    }
    // Empties every shard in one step: all shards are held at once, so no
    // writer sees some emptied and others not, and whatever was stored
    // before the call is gone when it returns. Each shard's table goes with
    // its entries in one retirement, freed away from the launches that wait
    // on the cache.
    void removeAllObjects() {
        for (std::size_t index = 0; index < shardCount_; ++index) shards_[index].mutex.lock();
        for (std::size_t index = 0; index < shardCount_; ++index) {
            Shard& shard = shards_[index];
            Table* taken = shard.table.load(std::memory_order_relaxed);
            shard.table.store(new Table(kInitialCapacity), std::memory_order_release);
            taken->ownsNodes = true;
            rcu::retire(taken);
            shard.oldest = shard.newest = nullptr;
            shard.cost = 0;
            shard.used = shard.tombstones = 0;
        }
        for (std::size_t index = shardCount_; index-- > 0;) shards_[index].mutex.unlock();
    }

    int64_t totalCostLimit() const { return totalCostLimit_; }
    // The sum of the shards' costs, each read under its writers' lock.
    int64_t totalCost() const {
        int64_t total = 0;
        for (std::size_t index = 0; index < shardCount_; ++index) {
            const std::lock_guard guard(shards_[index].mutex);
            total += shards_[index].cost;
        }
        return total;
    }
    size_t count() const {
        size_t total = 0;
        for (std::size_t index = 0; index < shardCount_; ++index) {
            const std::lock_guard guard(shards_[index].mutex);
            total += shards_[index].used;
        }
        return total;
    }

    // How the keys are spread: the number of shards, the share of the limit
    // each holds (zero without a limit) and the shard of a key.
    std::size_t shardCount() const { return shardCount_; }
    int64_t shardCostLimit() const { return shardCostLimit_; }
    std::size_t shardIndex(const Key& key) const { return shardIndexOf(hashOf(key)); }

  private:
    static constexpr std::size_t kInitialCapacity = 8;
    static constexpr std::size_t kNowhere = ~std::size_t{0};
    static constexpr std::size_t kCacheLine = 64;

    // A text key is kept in its entry's own allocation, right behind the
    // entry, and viewed there, inside the value's kept text when that starts
    // with it (QMCacheEntryText): storing an entry then costs one allocation,
    // not one for the entry, one for its key's copy and one for the text.
    static constexpr bool kKeyBehindEntry = std::is_same_v<Key, std::string>;
    using StoredKey = std::conditional_t<kKeyBehindEntry, std::string_view, Key>;

    // An entry: its key, its key's hash and its value never change once it
    // is published; its cost and its place in the age order (from the oldest
    // store to the newest, linked through the entries) are the writers'.
    // Made by makeNode and freed by destroyNode only.
    struct Node : rcu::Retirable {
        // The value is made in place by make(), never moved in afterwards.
        template <class K, class Make>
        Node(K&& key, std::size_t hash, Make&& make, int64_t cost)
            : key(std::forward<K>(key)), hash(hash), value(std::forward<Make>(make)()), cost(cost) {
            destroy = [](rcu::Retirable* node) { destroyNode(static_cast<Node*>(node)); };
        }
        const StoredKey key;
        const std::size_t hash;
        const Value value;
        int64_t cost;
        Node* older = nullptr;
        Node* newer = nullptr;
    };

    template <class Source>
    static Node* makeNode(const Key& key, std::size_t hash, Source&& value, int64_t cost) {
        static_assert(!std::is_lvalue_reference_v<Source>);
        if constexpr (kKeyBehindEntry) {
            using Text = QMCacheEntryText<Value>;
            std::string_view text;
            if constexpr (Text::kept) text = Text::text(value);
            const bool keyInText = !text.empty() && text.starts_with(std::string_view(key));
            void* memory = ::operator new(sizeof(Node) + text.size() + (keyInText ? 0 : key.size()));
            char* const behind = static_cast<char*>(memory) + sizeof(Node);
            if (!text.empty()) std::memcpy(behind, text.data(), text.size());
            char* const keyAt = keyInText ? behind : behind + text.size();
            if (!keyInText && !key.empty()) std::memcpy(keyAt, key.data(), key.size());
            const std::string_view storedKey(keyAt, key.size());
            try {
                if constexpr (Text::kept) {
                    if (!text.empty()) {
                        const std::string_view kept(behind, text.size());
                        return ::new (memory) Node(
                            storedKey, hash, [&] { return Text::viewing(kept); }, cost);
                    }
                    return ::new (memory) Node(
                        storedKey, hash, [&] { return Text::owning(std::move(value)); }, cost);
                } else {
                    return ::new (memory) Node(
                        storedKey, hash, [&] { return Value(std::move(value)); }, cost);
                }
            } catch (...) {
                ::operator delete(memory);
                throw;
            }
        } else {
            return new Node(
                key, hash, [&] { return Value(std::move(value)); }, cost);
        }
    }
    static void destroyNode(Node* node) noexcept {
        if constexpr (kKeyBehindEntry) {
            node->~Node();
            ::operator delete(static_cast<void*>(node));
        } else {
            delete node;
        }
    }

    // Open addressing with linear probing. An empty slot ends a probe; a
    // removed entry leaves a tombstone that does not, until the writer
    // rebuilds the table. At most half the slots are in use or tombstones.
    struct Table : rcu::Retirable {
        explicit Table(std::size_t capacity) : mask(capacity - 1), slots(new std::atomic<Node*>[capacity]()) {
            destroy = [](rcu::Retirable* table) { delete static_cast<Table*>(table); };
        }
        Table(const Table&) = delete;
        Table& operator=(const Table&) = delete;
        // A table the writers dropped whole takes its entries with it.
        ~Table() {
            if (!ownsNodes) return;
            for (std::size_t index = 0; index <= mask; ++index) {
                Node* node = slots[index].load(std::memory_order_relaxed);
                if (node && node != tombstone()) destroyNode(node);
            }
        }
        std::size_t capacity() const { return mask + 1; }

        const std::size_t mask;
        const std::unique_ptr<std::atomic<Node*>[]> slots;
        bool ownsNodes = false;
    };

    // Readers load only the table; the writers' fields sit on other lines,
    // so a write does not take the line every reader of the shard needs.
    struct alignas(kCacheLine) Shard {
        Shard() : table(new Table(kInitialCapacity)) {}
        std::atomic<Table*> table;
        alignas(kCacheLine) mutable std::mutex mutex;
        Node* oldest = nullptr;
        Node* newest = nullptr;
        int64_t cost = 0;
        std::size_t used = 0;
        std::size_t tombstones = 0;

        void makeNewest(Node& node) {
            node.older = newest;
            node.newer = nullptr;
            (newest ? newest->newer : oldest) = &node;
            newest = &node;
        }
        void unlink(Node& node) {
            (node.older ? node.older->newer : oldest) = node.newer;
            (node.newer ? node.newer->older : newest) = node.older;
        }
    };

    static Node* tombstone() {
        static constexpr char mark = 0;
        return reinterpret_cast<Node*>(const_cast<char*>(&mark));
    }
    static std::size_t slotOf(std::size_t hash, std::size_t mask) { return (hash ^ (hash >> 29)) & mask; }

    template <class Probe>
    static const Node* find(const Table& table, const Probe& key, std::size_t hash) {
        for (std::size_t index = slotOf(hash, table.mask);; index = (index + 1) & table.mask) {
            const Node* node = table.slots[index].load(std::memory_order_acquire);
            if (!node) return nullptr;
            if (node != tombstone() && node->hash == hash && node->key == key) return node;
        }
    }

    // The writer's view of a key: its slot, if stored.
    struct Place {
        std::size_t found;
    };
    static Place locate(const Shard& shard, const Key& key, std::size_t hash) {
        const Table& table = *shard.table.load(std::memory_order_relaxed);
        for (std::size_t index = slotOf(hash, table.mask);; index = (index + 1) & table.mask) {
            const Node* node = table.slots[index].load(std::memory_order_relaxed);
            if (!node) return {kNowhere};
            if (node != tombstone() && node->hash == hash && node->key == key) return {index};
        }
    }
    static std::size_t slotOfNode(const Table& table, const Node* wanted) {
        for (std::size_t index = slotOf(wanted->hash, table.mask);; index = (index + 1) & table.mask)
            if (table.slots[index].load(std::memory_order_relaxed) == wanted) return index;
    }

    // A new key's entry, as the newest; the table is rebuilt first when the
    // entry would fill it past half.
    static void insertLocked(Shard& shard, Node* node) {
        Table* table = shard.table.load(std::memory_order_relaxed);
        if ((shard.used + shard.tombstones + 1) * 2 > table->capacity()) table = rebuildLocked(shard);
        for (std::size_t index = slotOf(node->hash, table->mask);; index = (index + 1) & table->mask) {
            Node* slot = table->slots[index].load(std::memory_order_relaxed);
            if (slot && slot != tombstone()) continue;
            if (slot) --shard.tombstones;
            table->slots[index].store(node, std::memory_order_release);
            break;
        }
        ++shard.used;
        shard.cost += node->cost;
        shard.makeNewest(*node);
    }
    // A table sized for the entries kept (at most a quarter full), without
    // tombstones, published in place of the old one.
    static Table* rebuildLocked(Shard& shard) {
        Table* old = shard.table.load(std::memory_order_relaxed);
        std::size_t capacity = kInitialCapacity;
        while (capacity < (shard.used + 1) * 4) capacity *= 2;
        auto* table = new Table(capacity);
        for (std::size_t from = 0; from <= old->mask; ++from) {
            Node* node = old->slots[from].load(std::memory_order_relaxed);
            if (!node || node == tombstone()) continue;
            std::size_t index = slotOf(node->hash, table->mask);
            while (table->slots[index].load(std::memory_order_relaxed)) index = (index + 1) & table->mask;
            table->slots[index].store(node, std::memory_order_relaxed);
        }
        shard.tombstones = 0;
        shard.table.store(table, std::memory_order_release);
        rcu::retire(old);
        return table;
    }
    static void replaceLocked(Shard& shard, std::size_t slot, Node* node) {
        Table& table = *shard.table.load(std::memory_order_relaxed);
        Node* old = table.slots[slot].load(std::memory_order_relaxed);
        table.slots[slot].store(node, std::memory_order_release);
        shard.cost += node->cost - old->cost;
        shard.unlink(*old);
        shard.makeNewest(*node);
        rcu::retire(old);
    }
    static void eraseLocked(Shard& shard, std::size_t slot) {
        Table& table = *shard.table.load(std::memory_order_relaxed);
        Node* old = table.slots[slot].load(std::memory_order_relaxed);
        table.slots[slot].store(tombstone(), std::memory_order_release);
        --shard.used;
        ++shard.tombstones;
        shard.cost -= old->cost;
        shard.unlink(*old);
        rcu::retire(old);
    }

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

    void evictLocked(Shard& shard) const {
        if (shardCostLimit_ <= 0) return;
        while (shard.cost > shardCostLimit_ && shard.oldest)
            eraseLocked(shard, slotOfNode(*shard.table.load(std::memory_order_relaxed), shard.oldest));
    }

    const int64_t totalCostLimit_;
    const std::size_t shardCount_;
    const int64_t shardCostLimit_;
    const std::unique_ptr<Shard[]> shards_;
};

}  // namespace qm
