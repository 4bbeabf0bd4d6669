#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/foundation/QMCostLimitedCache.h"
#include "shared/foundation/QMValueCache.h"
#include "shared/foundation/QMValueSetCache.h"

namespace qm::value_cache_tests {
namespace {

// Equal by identifier only; the note rides along, and the size is chosen.
struct Record {
    std::string identifier;
    std::string note{};
    int64_t size = 10;
    bool operator==(const Record& other) const { return identifier == other.identifier; }
    int64_t valueInMemorySize() const { return size; }
};

struct RecordHash {
    size_t operator()(const Record& record) const { return std::hash<std::string>{}(record.identifier); }
};

// Every key lands on one hash: keys are told apart by equality alone.
struct CollidingHash {
    size_t operator()(const std::string&) const { return 42; }
};

// Four keys of cost 10 in a cache of 30, the first stored again before the
// last: "b" is then the oldest and goes.
template <class Hash>
void storeFourRepeatingTheFirst(QMCostLimitedCache<std::string, int, Hash>& cache) {
    cache.setObject("a", 1, 10);
    cache.setObject("b", 2, 10);
    cache.setObject("c", 3, 10);
    cache.setObject("a", 4, 10);  // stored again: now the newest
    cache.setObject("d", 5, 10);
}

TEST(QMCostLimitedCacheTest, EvictsTheOldestStoresPastTheLimit) {
    QMCostLimitedCache<std::string, int> cache(30);  // too small to split: one shard, one age order
    storeFourRepeatingTheFirst(cache);
    EXPECT_FALSE(cache.object("b"));
    EXPECT_EQ(cache.object("a"), 4);
    EXPECT_EQ(cache.totalCost(), 30);
    cache.setObject("huge", 6, 100);  // alone above the limit: nothing can stay
    EXPECT_EQ(cache.count(), 0u);

    QMCostLimitedCache<std::string, int> unlimited(0);
    for (int i = 0; i < 100; ++i) unlimited.setObject(std::to_string(i), i, 1'000'000);
    EXPECT_EQ(unlimited.count(), 100u);
}

// A text key lives behind its entry: keys of every length, the empty one and
// ones far longer than a string keeps inline among them, are found, replaced,
// removed and evicted by their text alone, whatever the caller's copy of the
// key became meanwhile.
TEST(QMCostLimitedCacheTest, TextKeysOfEveryLengthLiveWithTheirEntries) {
    const std::vector<std::string> keys = {"",
                                           "a",
                                           std::string(15, 'b'),
                                           std::string(16, 'c'),
                                           std::string(300, 'd'),
                                           "/Applications/Tool.app/Contents/MacOS/Tool"};
    QMCostLimitedCache<std::string, int> cache(0);
    for (std::size_t index = 0; index < keys.size(); ++index) {
        std::string key = keys[index];
        cache.setObject(key, static_cast<int>(index), 1);
        key.assign(key.size() + 40, 'x');  // the caller's copy changes; the entry's does not
    }
    for (std::size_t index = 0; index < keys.size(); ++index) {
        SCOPED_TRACE(keys[index].size());
        EXPECT_EQ(cache.object(keys[index]), static_cast<int>(index));
        cache.setObject(keys[index], 100 + static_cast<int>(index), 1);
        EXPECT_EQ(cache.object(keys[index]), 100 + static_cast<int>(index));
    }
    EXPECT_FALSE(cache.object(std::string(300, 'x')));
    for (const std::string& key : keys) cache.removeObject(key);
    EXPECT_EQ(cache.count(), 0u);

    QMCostLimitedCache<std::string, int> small(2);  // one shard: the oldest of three goes
    for (const std::string& key : {std::string(200, 'e'), std::string(200, 'f'), std::string(200, 'g')})
        small.setObject(key, 1, 1);
    EXPECT_FALSE(small.object(std::string(200, 'e')));
    EXPECT_TRUE(small.object(std::string(200, 'f')));
    EXPECT_TRUE(small.object(std::string(200, 'g')));
}

TEST(QMValueCacheTest, MissesInsertsReplacesAndRemoves) {
    QMValueCache<std::string, bool> cache("com.quillmark.test.decisions", 50'000'000);
    EXPECT_FALSE(cache.contains("a", true));
    EXPECT_FALSE(cache["a"]);
    cache.insert("a", true);
    cache.insert("a", false);
    EXPECT_FALSE(cache.contains("a", true));
    EXPECT_TRUE(cache.contains("a", false));
    EXPECT_EQ(cache["a"], false);
    cache.remove("missing");
    cache.remove("a");
    EXPECT_FALSE(cache["a"]);
    cache.removeAll();
}

TEST(QMValueCacheTest, EvictsAtTheCostLimit) {
    QMValueCache<std::string, int64_t> cache("com.quillmark.test.costs", 16);  // two 64-bit integers
    cache.insert("a", 1);
    cache.insert("b", 2);
    EXPECT_TRUE(cache.contains("a", 1));
    cache.insert("c", 3);
    EXPECT_FALSE(cache["a"]);
    EXPECT_TRUE(cache.contains("b", 2));
    EXPECT_TRUE(cache.contains("c", 3));
}

TEST(QMValueCacheTest, CollidingKeysStayApart) {
    QMValueCache<std::string, int64_t, CollidingHash> cache("com.quillmark.test.colliding", 0);
    cache.insert("a", 1);
    cache.insert("b", 2);
    EXPECT_EQ(cache["a"], 1);
    EXPECT_EQ(cache["b"], 2);
}

using RecordSetCache = QMValueSetCache<std::string, Record, std::hash<std::string>, RecordHash>;

TEST(QMValueSetCacheTest, MembersAreDistinctAndTheStoredOneIsReturned) {
    RecordSetCache cache("com.quillmark.test.events", 200'000'000);
    EXPECT_FALSE(cache.contains("k", Record{"x"}));
    EXPECT_FALSE(cache["k"]);
    cache.insert("k", Record{"x", "first"});
    cache.insert("k", Record{"x", "second"});  // equal: the first stays
    cache.insert("k", Record{"y"});
    EXPECT_EQ(cache["k"]->size(), 2u);
    const auto member = cache.getCachedValue("k", Record{"x", "probe"});
    ASSERT_TRUE(member);
    EXPECT_EQ(member->note, "first");
    EXPECT_FALSE(cache.getCachedValue("k", Record{"z"}));
    EXPECT_FALSE(cache.getCachedValue("other", Record{"x"}));
    cache.remove("missing");
    cache.remove("k");
    EXPECT_FALSE(cache.contains("k", Record{"x"}));
    cache.removeAll();
}

TEST(QMValueSetCacheTest, CostIsCountedOncePerDistinctMember) {
    // Room for exactly three members of size 10.
    RecordSetCache cache("com.quillmark.test.cost", 30);
    cache.insert("a", Record{"x"});
    for (int i = 0; i < 5; ++i) cache.insert("a", Record{"x"});  // no extra cost
    cache.insert("a", Record{"y"});
    cache.insert("b", Record{"z"});
    EXPECT_TRUE(cache.contains("a", Record{"x"}));
    EXPECT_TRUE(cache.contains("b", Record{"z"}));
    // A fourth distinct member passes the limit; the set stored longest ago goes whole.
    cache.insert("b", Record{"w"});
    EXPECT_FALSE(cache["a"]);
    EXPECT_EQ(cache["b"]->size(), 2u);
    // An evicted key starts a new set.
    cache.insert("a", Record{"y"});
    EXPECT_EQ(cache["a"]->size(), 1u);
}

TEST(QMValueSetCacheTest, ConcurrentInsertsAndReads) {
    RecordSetCache cache("com.quillmark.test.concurrent", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                cache.insert("key" + std::to_string(i % 10), Record{std::to_string(i * 4 + t)});
                cache.contains("key" + std::to_string(i % 7), Record{std::to_string(i)});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    size_t members = 0;
    for (int k = 0; k < 10; ++k) members += cache["key" + std::to_string(k)]->size();
    EXPECT_EQ(members, 2'000u);
}

TEST(QMValueSetCacheTest, AGrownSetBecomesTheNewest) {
    // Room for exactly three members of size 10.
    RecordSetCache cache("com.quillmark.test.age", 30);
    cache.insert("a", Record{"x"});
    cache.insert("b", Record{"z"});
    cache.insert("a", Record{"y"});  // "a" grows: now stored after "b"
    cache.insert("c", Record{"w"});  // past the limit: the set stored longest ago goes
    EXPECT_FALSE(cache["b"]);
    EXPECT_EQ(cache["a"]->size(), 2u);
    EXPECT_TRUE(cache.contains("c", Record{"w"}));
}

TEST(QMValueSetCacheTest, AMovedValueIsStoredWithItsCostAndWhatEqualityIgnores) {
    // Room for exactly two members of size 10.
    RecordSetCache cache("com.quillmark.test.moved", 20);
    Record first{"x", std::string(100, 'n')};
    cache.insert("a", std::move(first));
    const Record kept{"y", "kept"};
    cache.insert("a", kept);  // a copy: the caller's value stays whole
    EXPECT_EQ(kept.note, "kept");
    EXPECT_EQ(cache.getCachedValue("a", Record{"x"})->note, std::string(100, 'n'));
    EXPECT_EQ(cache.getCachedValue("a", Record{"y"})->note, "kept");
    cache.insert("a", Record{"x", "again"});  // equal to a member: nothing changes
    EXPECT_EQ(cache.getCachedValue("a", Record{"x"})->note, std::string(100, 'n'));
    // The moved member cost its size: a third one passes the limit.
    cache.insert("b", Record{"z"});
    EXPECT_FALSE(cache["a"]);
    EXPECT_TRUE(cache.contains("b", Record{"z"}));
}

// A member stored as just found missing joins its key's set as insert would
// store it, and one equal to it that came in meanwhile stays, at its cost.
TEST(QMValueSetCacheTest, AMemberFoundMissingIsStoredOnceAtItsCost) {
    struct Case {
        const char* name;
        std::vector<Record> before;  // under "a"
        std::vector<std::string> notes;
        int64_t cost;
    };
    const Case cases[] = {
        {"new key", {}, {"missing"}, 10},
        {"other member under the key", {Record{"y", "other"}}, {"missing", "other"}, 20},
        {"equal member came in meanwhile", {Record{"x", "meanwhile"}}, {"meanwhile"}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordSetCache cache("com.quillmark.test.missing", 0);
        for (const Record& record : c.before) cache.insert("a", record);
        cache.insertMissing("a", Record{"x", "missing"});
        std::vector<std::string> notes;
        for (const char* identifier : {"x", "y"})
            if (const auto member = cache.getCachedValue("a", Record{identifier}))
                notes.push_back(member->note);
        EXPECT_EQ(notes, c.notes);
        // The cost shows in what a limit keeps: exactly the members' sizes.
        RecordSetCache bounded("com.quillmark.test.missing-bounded", c.cost);
        for (const Record& record : c.before) bounded.insert("a", record);
        bounded.insertMissing("a", Record{"x", "missing"});
        EXPECT_TRUE(bounded["a"]);
        bounded.insert("b", Record{"z", "", 1});
        EXPECT_FALSE(bounded["a"]);
    }
}

// Equal by identifier, hashed by it, and asked with the identifier alone.
struct ProbedRecordHash {
    using is_transparent = void;
    size_t operator()(const Record& record) const { return (*this)(std::string_view(record.identifier)); }
    size_t operator()(std::string_view identifier) const { return std::hash<std::string_view>{}(identifier); }
};
bool operator==(const Record& record, std::string_view identifier) {
    return record.identifier == identifier;
}

TEST(QMValueSetCacheTest, AProbeFindsTheMemberItStandsFor) {
    QMValueSetCache<std::string, Record, std::hash<std::string>, ProbedRecordHash> cache(
        "com.quillmark.test.probe", 0);
    cache.insert("k", Record{"x"});
    cache.insert("k", Record{std::string(64, 'y')});
    EXPECT_TRUE(cache.contains("k", std::string_view("x")));
    EXPECT_TRUE(cache.contains("k", std::string_view(std::string(64, 'y'))));
    EXPECT_FALSE(cache.contains("k", std::string_view("z")));
    EXPECT_FALSE(cache.contains("other", std::string_view("x")));
}

// A set's first member sits apart from the others, which are compared in
// turn while few and hashed once more come: at every size each member is
// found, by itself and by a probe, an absent one is not, the stored member
// (not the later equal one) stays, and iterating visits each member once.
TEST(QMValueSetCacheTest, EveryMemberIsFoundAndVisitedOnceAtEverySize) {
    for (const int members : {1, 2, 4, 5, 6, 9, 40}) {
        SCOPED_TRACE(members);
        QMValueSetCache<std::string, Record, std::hash<std::string>, ProbedRecordHash> cache(
            "com.quillmark.test.sizes", 0);
        for (int i = 0; i < members; ++i) {
            cache.insert("k", Record{"m" + std::to_string(i), "first"});
            cache.insert("k", Record{"m" + std::to_string(i), "again"});
        }
        const auto stored = cache["k"];
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), static_cast<std::size_t>(members));
        std::vector<std::string> visited;
        for (const Record& member : *stored) visited.push_back(member.identifier);
        std::sort(visited.begin(), visited.end());
        EXPECT_EQ(std::adjacent_find(visited.begin(), visited.end()), visited.end());
        EXPECT_EQ(visited.size(), static_cast<std::size_t>(members));
        for (int i = 0; i < members; ++i) {
            const std::string identifier = "m" + std::to_string(i);
            EXPECT_TRUE(cache.contains("k", std::string_view(identifier))) << identifier;
            const auto member = cache.getCachedValue("k", Record{identifier});
            ASSERT_TRUE(member) << identifier;
            EXPECT_EQ(member->note, "first");
        }
        EXPECT_FALSE(cache.contains("k", std::string_view("absent")));
        EXPECT_FALSE(cache.contains("k", Record{"absent"}));
    }
}

// Two threads meet inside the comparison of a lookup, which runs while each
// holds the cache for reading: lookups must run side by side, not one after
// the other.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;

    bool meet() {
        std::unique_lock lock(mutex);
        ++count;
        arrived.notify_all();
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= 2; });
    }
};

struct MeetingRecord {
    std::string identifier;
    Rendezvous* rendezvous = nullptr;
    bool operator==(const MeetingRecord& other) const {
        Rendezvous* probe = rendezvous ? rendezvous : other.rendezvous;
        return identifier == other.identifier && (!probe || probe->meet());
    }
    int64_t valueInMemorySize() const { return 10; }
};

struct MeetingRecordHash {
    size_t operator()(const MeetingRecord& record) const {
        return std::hash<std::string>{}(record.identifier);
    }
};

TEST(QMValueSetCacheTest, LookupsRunSideBySide) {
    QMValueSetCache<std::string, MeetingRecord, std::hash<std::string>, MeetingRecordHash> cache(
        "com.quillmark.test.side-by-side", 0);
    cache.insert("k", MeetingRecord{"x"});
    Rendezvous rendezvous;
    bool found[2] = {false, false};
    std::thread other([&] { found[1] = cache.contains("k", MeetingRecord{"x", &rendezvous}); });
    found[0] = cache.contains("k", MeetingRecord{"x", &rendezvous});
    other.join();
    EXPECT_TRUE(found[0]);
    EXPECT_TRUE(found[1]);
}

using ShardedCache = QMCostLimitedCache<std::string, int>;

// Keys named "k0", "k1", … grouped by the shard that holds them.
std::map<std::size_t, std::vector<std::string>> keysByShard(const ShardedCache& cache, int keys) {
    std::map<std::size_t, std::vector<std::string>> byShard;
    for (int i = 0; i < keys; ++i) {
        std::string key = "k" + std::to_string(i);
        byShard[cache.shardIndex(key)].push_back(std::move(key));
    }
    return byShard;
}

// Counts the hashes taken of keys, on every thread.
std::atomic<int> keyHashes{0};
struct CountingHash {
    size_t operator()(const std::string& key) const {
        keyHashes.fetch_add(1, std::memory_order_relaxed);
        return std::hash<std::string>{}(key);
    }
};

TEST(QMCostLimitedCacheTest, EachCallHashesItsKeyOnceAndStoredKeysAreNeverHashedAgain) {
    QMCostLimitedCache<std::string, int, CountingHash> cache(0);
    keyHashes = 0;
    // Enough keys for every shard's table to grow several times.
    for (int i = 0; i < 2'000; ++i) cache.setObject("k" + std::to_string(i), i, 1);
    EXPECT_EQ(keyHashes.load(), 2'000);
    keyHashes = 0;
    EXPECT_EQ(cache.object("k7"), 7);
    EXPECT_TRUE(cache.read("k8", [](int value) { EXPECT_EQ(value, 8); }));
    cache.setObject("k9", 90, 1);
    cache.setOrGrowObject(
        "k10",
        [] {
            return std::pair{0, int64_t{1}};
        },
        [](int& value) -> std::optional<int64_t> {
            value = 100;
            return 0;
        });
    cache.removeObject("k11");
    EXPECT_EQ(keyHashes.load(), 5);
    EXPECT_EQ(cache.object("k9"), 90);
    EXPECT_EQ(cache.object("k10"), 100);
    EXPECT_FALSE(cache.object("k11"));
    EXPECT_EQ(cache.count(), 1'999u);
}

TEST(QMCostLimitedCacheTest, CollidingKeysStayApartAndAreEvictedOldestFirst) {
    QMCostLimitedCache<std::string, int, CollidingHash> cache(30);  // one shard, one age order
    storeFourRepeatingTheFirst(cache);
    EXPECT_FALSE(cache.object("b"));
    EXPECT_EQ(cache.object("a"), 4);
    EXPECT_EQ(cache.object("c"), 3);
    EXPECT_EQ(cache.object("d"), 5);
    cache.removeObject("c");
    EXPECT_FALSE(cache.object("c"));
    EXPECT_EQ(cache.object("a"), 4);
    EXPECT_EQ(cache.totalCost(), 20);
}

// The age order is linked through the entries: unlinking the oldest, the
// newest, one in between or the only one, and storing any of them again,
// leaves the others in order. Fresh keys then push the old ones out, and the
// order they go in is the order they were kept in.
TEST(QMCostLimitedCacheTest, StoresAgainAndRemovalsKeepTheAgeOrder) {
    enum class Op { store, remove, removeAll };
    struct Step {
        Op op;
        std::string key;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after "a" "b" "c" "d" were stored
        std::vector<std::string> evicted;
    };
    const Case cases[] = {
        {"oldest removed", {{Op::remove, "a"}}, {"b", "c", "d"}},
        {"middle removed", {{Op::remove, "b"}}, {"a", "c", "d"}},
        {"newest removed", {{Op::remove, "d"}}, {"a", "b", "c"}},
        {"middle stored again", {{Op::store, "b"}}, {"a", "c", "d", "b"}},
        {"newest stored again", {{Op::store, "d"}}, {"a", "b", "c", "d"}},
        {"oldest stored again", {{Op::store, "a"}}, {"b", "c", "d", "a"}},
        {"all removed one by one, one stored",
         {{Op::remove, "b"}, {Op::remove, "a"}, {Op::remove, "d"}, {Op::remove, "c"}, {Op::store, "c"}},
         {"c"}},
        {"all removed at once, two stored",
         {{Op::removeAll, ""}, {Op::store, "c"}, {Op::store, "a"}},
         {"c", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMCostLimitedCache<std::string, int> cache(50);  // one shard: five entries of cost 10
        for (const char* key : {"a", "b", "c", "d"}) cache.setObject(key, 0, 10);
        for (const Step& step : c.steps) {
            if (step.op == Op::store) cache.setObject(step.key, 1, 10);
            if (step.op == Op::remove) cache.removeObject(step.key);
            if (step.op == Op::removeAll) cache.removeAllObjects();
        }
        std::vector<std::string> kept;
        for (const char* key : {"a", "b", "c", "d"})
            if (cache.object(key)) kept.push_back(key);
        std::vector<std::string> evicted;
        for (int fresh = 0; !kept.empty() && fresh < 10; ++fresh) {
            cache.setObject("fresh-" + std::to_string(fresh), 2, 10);
            for (auto key = kept.begin(); key != kept.end();) {
                if (cache.object(*key)) {
                    ++key;
                } else {
                    evicted.push_back(*key);
                    key = kept.erase(key);
                }
            }
        }
        EXPECT_EQ(evicted, c.evicted);
        EXPECT_EQ(cache.totalCost(), 50);
    }
}

// A long run of stores, stores again, growths, unchanged growths and
// removals over enough keys that the map rehashes again and again, checked
// step by step against the plain model of a one-shard cache: a list from the
// oldest store to the newest, a store or a growth moving its key to the end,
// and the oldest going first while the sum of costs is past the limit.
TEST(QMCostLimitedCacheTest, EvictionFollowsTheAgeOrderOfEveryStoreAcrossRehashes) {
    constexpr int64_t kLimit = 600;
    QMCostLimitedCache<std::string, int> cache(kLimit);
    ASSERT_EQ(cache.shardCount(), 1u);
    std::vector<std::pair<std::string, int64_t>> model;  // oldest first
    const auto inModel = [&](const std::string& key) {
        return std::find_if(model.begin(), model.end(),
                            [&](const auto& entry) { return entry.first == key; });
    };
    const auto evictModel = [&] {
        int64_t total = 0;
        for (const auto& entry : model) total += entry.second;
        while (total > kLimit && !model.empty()) {
            total -= model.front().second;
            model.erase(model.begin());
        }
    };
    uint32_t seed = 12345;
    const auto next = [&](uint32_t below) {
        seed = seed * 1'103'515'245u + 12'345u;
        return (seed >> 8) % below;
    };
    for (int step = 0; step < 20'000; ++step) {
        const std::string key = "key-" + std::to_string(next(400));
        const int64_t cost = 1 + next(9);
        const auto found = inModel(key);
        switch (next(10)) {
            case 0:
                cache.removeObject(key);
                if (found != model.end()) model.erase(found);
                break;
            case 1: {
                const bool grows = next(2) == 0;
                cache.setOrGrowObject(
                    key,
                    [&] {
                        return std::pair{step, cost};
                    },
                    [&](int& value) -> std::optional<int64_t> {
                        if (!grows) return std::nullopt;
                        value = step;
                        return cost;
                    });
                const bool stored = found != model.end();
                if (!stored) {
                    model.emplace_back(key, cost);
                } else if (grows) {
                    auto entry = *found;
                    entry.second += cost;
                    model.erase(found);
                    model.push_back(entry);
                }
                if (!stored || grows) evictModel();
                break;
            }
            default:
                cache.setObject(key, step, cost);
                if (found != model.end()) model.erase(found);
                model.emplace_back(key, cost);
                evictModel();
        }
        if (step == 10'000) {
            cache.removeAllObjects();
            model.clear();
        }
        if (step % 97 != 0) continue;
        ASSERT_EQ(cache.count(), model.size()) << "step " << step;
        int64_t total = 0;
        for (const auto& [stored, storedCost] : model) {
            ASSERT_TRUE(cache.object(stored)) << stored << " at step " << step;
            total += storedCost;
        }
        ASSERT_EQ(cache.totalCost(), total) << "step " << step;
    }
}

TEST(QMCostLimitedCacheTest, ShardsShareTheLimit) {
    constexpr int64_t mebibyte = int64_t{1} << 20;
    const struct {
        int64_t limit;
        std::size_t shards;
        int64_t share;
    } cases[] = {
        {0, 32, 0},                           // no limit: every shard, none limited
        {-1, 32, 0},                          //
        {30, 1, 30},                          // small: one shard holds the whole limit
        {mebibyte + 1, 1, mebibyte + 1},      //
        {3 * mebibyte + 5, 3, mebibyte + 1},  // each share at least a mebibyte
        {50'000'000, 32, 1'562'500},          // the decision cache and the blocked events
        {200'000'000, 32, 6'250'000},         // the permitted file events
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const ShardedCache cache(c.limit);
        EXPECT_EQ(cache.totalCostLimit(), c.limit);
        EXPECT_EQ(cache.shardCount(), c.shards);
        EXPECT_EQ(cache.shardCostLimit(), c.share);
        EXPECT_LE(cache.shardCostLimit() * static_cast<int64_t>(cache.shardCount()),
                  std::max<int64_t>(c.limit, 0));
    }
}

TEST(QMCostLimitedCacheTest, AShardEvictsItsOwnOldestAndTheTotalStaysWithinTheLimit) {
    constexpr int64_t mebibyte = int64_t{1} << 20;
    ShardedCache cache(4 * mebibyte);  // four shards of a mebibyte
    ASSERT_EQ(cache.shardCount(), 4u);
    auto byShard = keysByShard(cache, 200);
    const std::vector<std::string>& first = byShard.begin()->second;
    const std::string& elsewhere = std::next(byShard.begin())->second.front();
    ASSERT_GE(first.size(), 4u);
    constexpr int64_t cost = 400 * 1024;  // two fit in a shard, three do not

    cache.setObject(elsewhere, 0, cost);  // the oldest of the cache, alone in its shard
    cache.setObject(first[0], 1, cost);
    cache.setObject(first[1], 2, cost);
    cache.setObject(first[2], 3, cost);  // past the share: the shard's oldest goes
    EXPECT_FALSE(cache.object(first[0]));
    EXPECT_EQ(cache.object(elsewhere), 0);
    cache.setObject(first[1], 4, cost);  // stored again: now the shard's newest
    cache.setObject(first[3], 5, cost);
    EXPECT_FALSE(cache.object(first[2]));
    EXPECT_EQ(cache.object(first[1]), 4);
    EXPECT_EQ(cache.object(first[3]), 5);
    EXPECT_EQ(cache.totalCost(), 3 * cost);

    cache.setObject(elsewhere, 6, mebibyte + 1);  // alone above its shard's share: cannot stay
    EXPECT_FALSE(cache.object(elsewhere));

    for (int i = 0; i < 1'000; ++i) {
        cache.setObject("bulk" + std::to_string(i), i, 100 * 1024);
        ASSERT_LE(cache.totalCost(), cache.totalCostLimit());
    }
    EXPECT_EQ(cache.count(), 4u * 10);  // every shard full to its share of ten
}

// Two threads meet inside the stores of two keys of different shards, each
// while holding its shard alone: stores of different shards must not wait
// for one another.
TEST(QMCostLimitedCacheTest, WritersOfDifferentShardsRunSideBySide) {
    ShardedCache cache(0);
    const auto byShard = keysByShard(cache, 100);
    ASSERT_GE(byShard.size(), 2u);
    const std::string keys[2] = {byShard.begin()->second.front(), std::next(byShard.begin())->second.front()};
    Rendezvous rendezvous;
    bool met[2] = {false, false};
    const auto store = [&](int index) {
        cache.setOrGrowObject(
            keys[index],
            [&] {
                met[index] = rendezvous.meet();
                return std::pair{index, int64_t{1}};
            },
            [](int&) { return std::optional<int64_t>{}; });
    };
    std::thread other(store, 1);
    store(0);
    other.join();
    EXPECT_TRUE(met[0]);
    EXPECT_TRUE(met[1]);
    EXPECT_EQ(cache.object(keys[0]), 0);
    EXPECT_EQ(cache.object(keys[1]), 1);
}

TEST(QMCostLimitedCacheTest, RemoveAllEmptiesEveryShard) {
    ShardedCache cache(0);
    for (int i = 0; i < 500; ++i) cache.setObject("k" + std::to_string(i), i, 3);
    ASSERT_EQ(cache.count(), 500u);
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.totalCost(), 0);
    for (int i = 0; i < 500; ++i) ASSERT_FALSE(cache.object("k" + std::to_string(i))) << i;
    cache.setObject("k1", 1, 3);  // the accounts start again from nothing
    EXPECT_EQ(cache.totalCost(), 3);
    EXPECT_EQ(cache.count(), 1u);
}

// Writers store fresh keys and publish how far they got; whatever a writer
// had stored before a clear began must be gone once the clear returns, in
// every shard, while stores and lookups go on around it.
TEST(QMCostLimitedCacheTest, NothingStoredBeforeARemoveAllSurvivesIt) {
    ShardedCache cache(0);
    constexpr int writers = 3;
    constexpr int storesEach = 3'000;
    std::array<std::atomic<int>, writers> stored{};
    std::atomic<bool> done{false};
    const auto key = [](int writer, int n) { return std::to_string(writer) + ":" + std::to_string(n); };
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&, writer] {
            for (int n = 1; n <= storesEach; ++n) {
                cache.setObject(key(writer, n), n, 1);
                stored[writer].store(n, std::memory_order_release);
            }
        });
    }
    threads.emplace_back([&] {
        for (int n = 0; !done.load(); n = (n + 1) % storesEach) cache.object(key(n % writers, n));
    });
    int survivors = 0;
    for (int round = 0; round < 30; ++round) {
        std::array<int, writers> before{};
        for (int writer = 0; writer < writers; ++writer)
            before[writer] = stored[writer].load(std::memory_order_acquire);
        cache.removeAllObjects();
        for (int writer = 0; writer < writers; ++writer) {
            for (int n = 1; n <= before[writer]; ++n) survivors += cache.object(key(writer, n)) ? 1 : 0;
        }
    }
    done = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(survivors, 0);
}

// Values that show whether they are whole: every element is the value's
// generation, and a generation is as long as its number says.
using Generations = QMCostLimitedCache<std::string, std::vector<int>>;
std::vector<int> generation(int number) {
    return std::vector<int>(static_cast<std::size_t>(16 + number % 48), number);
}
bool isWhole(const std::vector<int>& value) {
    return !value.empty() && value.size() == generation(value.front()).size() &&
           std::all_of(value.begin(), value.end(), [&](int element) { return element == value.front(); });
}

// A lookup holds the entry it found while a writer on another thread
// replaces it, grows it, removes it, evicts it, clears the cache or outgrows
// the table, all to completion: the entry the lookup holds stays whole until
// it is done with it, and the writer's change is there for the next lookup.
TEST(QMCostLimitedCacheTest, AnEntryBeingReadStaysWholeWhileAWriterReplacesOrDropsIt) {
    struct Case {
        const char* name;
        void (*change)(Generations&);
        std::optional<int> after;  // the generation a lookup finds next
    };
    const Case cases[] = {
        {"replaced", [](Generations& cache) { cache.setObject("k", generation(2), 10); }, 2},
        {"grown",
         [](Generations& cache) {
             cache.setOrGrowObject(
                 "k",
                 [] {
                     return std::pair{generation(9), int64_t{10}};
                 },
                 [](std::vector<int>& value) -> std::optional<int64_t> {
                     value = generation(3);
                     return 1;
                 });
         },
         3},
        {"removed", [](Generations& cache) { cache.removeObject("k"); }, std::nullopt},
        {"evicted",
         [](Generations& cache) {
             for (int fresh = 0; fresh < 5; ++fresh)
                 cache.setObject("fresh" + std::to_string(fresh), {0}, 10);
         },
         std::nullopt},
        {"cleared", [](Generations& cache) { cache.removeAllObjects(); }, std::nullopt},
        {"table outgrown",
         [](Generations& cache) {
             for (int fresh = 0; fresh < 1'000; ++fresh)
                 cache.setObject("fresh" + std::to_string(fresh), {0}, 0);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Generations cache(50);  // one shard: five entries of cost 10
        cache.setObject("k", generation(1), 10);
        const bool found = cache.read("k", [&](const std::vector<int>& held) {
            std::thread(c.change, std::ref(cache)).join();
            // Reused memory would no longer hold generation 1; freed memory
            // is caught by the address sanitizer.
            EXPECT_EQ(held, generation(1));
        });
        EXPECT_TRUE(found);
        const auto after = cache.object("k");
        EXPECT_EQ(after ? std::optional(after->front()) : std::nullopt, c.after);
    }
}

// Readers look keys up without pause while a writer keeps replacing them
// with newer generations, evicts them with fresh keys (rebuilding the table
// as it goes) and now and then clears the cache: every entry a reader finds
// is whole, and one key's generations never go back for a reader between
// two clears.
TEST(QMCostLimitedCacheTest, ReadersFindWholeEntriesDuringReplacementEvictionAndClears) {
    constexpr int kKeys = 8;
    constexpr int kWrites = 20'000;
    Generations cache(400);  // one shard: about half the keys fit beside the fresh ones
    std::atomic<int> clears{0};
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<int> hits{0};
    const auto key = [](int index) { return "key" + std::to_string(index); };
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader) {
        readers.emplace_back([&, reader] {
            std::array<int, kKeys> last{};
            int lastClears = clears.load();
            for (int round = 0; !done.load() || round < 1'000; ++round) {
                const int index = (round + reader) % kKeys;
                const int clearsBefore = clears.load();
                if (clearsBefore != lastClears) {
                    last.fill(0);
                    lastClears = clearsBefore;
                }
                cache.read(key(index), [&](const std::vector<int>& value) {
                    hits.fetch_add(1, std::memory_order_relaxed);
                    if (!isWhole(value) || (clears.load() == clearsBefore && value.front() < last[index]))
                        broken.fetch_add(1);
                    last[index] = value.front();
                });
            }
        });
    }
    for (int write = 1; write <= kWrites; ++write) {
        cache.setObject(key(write % kKeys), generation(write), 10);
        if (write % 3 == 0) cache.setObject("fresh" + std::to_string(write), generation(write), 10);
        if (write % 5'000 == 0) {
            clears.fetch_add(1);
            cache.removeAllObjects();
        }
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

// The same for a set cache, whose stored set is replaced by a grown copy:
// a reader probing one member never misses it while others join its key.
TEST(QMValueSetCacheTest, AMemberStaysFoundWhileItsSetGrows) {
    QMValueSetCache<std::string, Record, std::hash<std::string>, RecordHash> cache("com.quillmark.test.grow",
                                                                                   0);
    cache.insert("k", Record{"kept"});
    std::atomic<bool> done{false};
    std::atomic<int> missed{0};
    std::thread reader([&] {
        for (int round = 0; !done.load() || round < 1'000; ++round)
            if (!cache.contains("k", Record{"kept"})) missed.fetch_add(1);
    });
    for (int member = 0; member < 2'000; ++member) cache.insertMissing("k", Record{std::to_string(member)});
    done = true;
    reader.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(cache["k"]->size(), 2'001u);
}
}  // namespace
}  // namespace qm::value_cache_tests
