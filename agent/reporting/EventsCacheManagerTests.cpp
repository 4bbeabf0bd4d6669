/*
 * Exercises the event caches through the managers that own them: which caches a clear empties, how
 * several values live under one key, what inserting an equal value does, and how a stored value
 * behaves when many threads hit it. The clearing tests start from a helper that puts one entry
 * under the same key into each cache and lists those that still answer. The others fill just the
 * cache they need. Lookups build a fresh value from identity fields and expect the stored one to
 * be found by equality.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/reporting/EventsCacheManager.h"
#include "agent/reporting/NetworkEventsCacheManager.h"
#include "agent/reporting/testing/ReportingFixtures.h"

namespace qm::events_cache_manager_tests {
namespace {

using Date = CacheEvent::Date;
// A fixed moment, so that the thread test can tell that a stored event's date has moved on from
// it.
const Date kDecided = Date(std::chrono::seconds(1'700'000'000));

// One entry in every cache of the manager; says which caches still answer.
class FilledManager {
  public:
    // The shared key "k" lets one probe serve caches of different value types. Its text need not
    // match the events, since the clearing tests look only at whether the key still has an entry.
    FilledManager() {
        const auto process = test::fixtureProcessEvent();
        const auto permit = CachePermitEvent("permit");
        m.permittedApplicationEventsCache.insert("k", permit);
        m.blockedApplicationEventsCache.insert(
            "k", SharedCacheValue<CacheApplicationControlBlockEvent>::make(
                     kDecided, process, QMESAccessType::block, QMMonitorOnly::secure, true));
        m.permittedStorageEventsCache.insert("k", permit);
        m.blockedStorageEventsCache.insert(
            "k", SharedCacheValue<CacheStorageControlBlockEvent>::make(
                     kDecided, test::fixtureFileEvent(), QMEventActionType::read, QMMonitorOnly::secure,
                     QMESAccessType::block, true));
        m.permittedPinfoldedProcessEventsCache.insert("k", permit);
        m.pinfoldedProcessCache.insert(
            "k", SharedCacheValue<CacheApplicationPinfoldedEvent>::make(
                     kDecided, process, process, QMESAccessType::block, QMMonitorOnly::secure, true));
        m.permittedPinfoldedStorageEventsCache.insert("k", permit);
        m.pinfoldedStorageCache.insert("k", SharedCacheValue<CacheStoragePinfoldedEvent>::make(
                                                kDecided, QMPinfoldingFilePermission::read, "/f", process,
                                                QMESAccessType::block, QMMonitorOnly::secure, true));
        m.permittedPinfoldedNetworkEventsCache.insert("k", permit);
        m.pinfoldedNetworkCache.insert(
            "k", SharedCacheValue<CacheNetworkPinfoldedEvent>::make(
                     kDecided, test::fixtureNetworkEvent(), NETrafficDirection::outbound,
                     NetworkPinfoldingResult::denied, QMMonitorOnly::secure, true));
    }

    // Names come out in the order of the checks below, and the expected lists are compared as
    // whole vectors, so they have to follow the same order.
    std::vector<std::string> answering() const {
        std::vector<std::string> names;
        // Generic over the cache because permitted and blocked caches are different types.
        auto check = [&](const std::string& name, const auto& cache) {
            if (cache["k"]) names.push_back(name);
        };
        check("permittedApplication", m.permittedApplicationEventsCache);
        check("blockedApplication", m.blockedApplicationEventsCache);
        check("permittedStorage", m.permittedStorageEventsCache);
        check("blockedStorage", m.blockedStorageEventsCache);
        check("permittedPinfoldedProcess", m.permittedPinfoldedProcessEventsCache);
        check("pinfoldedProcess", m.pinfoldedProcessCache);
        check("permittedPinfoldedStorage", m.permittedPinfoldedStorageEventsCache);
        check("pinfoldedStorage", m.pinfoldedStorageCache);
        check("permittedPinfoldedNetwork", m.permittedPinfoldedNetworkEventsCache);
        check("pinfoldedNetwork", m.pinfoldedNetworkCache);
        return names;
    }

    // Public because the cases run their clear on it directly.
    EventsCacheManager m;
};

TEST(EventsCacheManagerTest, EachClearEmptiesTheCachesOfItsProduct) {
    const std::vector<std::string> network = {"permittedPinfoldedNetwork", "pinfoldedNetwork"};
    struct Case {
        std::string name;
        std::function<void(EventsCacheManager&)> clear;
        std::vector<std::string> answering;
    };
    // Each list names the survivors, so a clear that empties too much fails just as one that
    // empties too little. Application control, for example, leaves four of the ten: the storage
    // control pair and the network pair.
    const std::vector<Case> cases = {
        {"application control",
         [](auto& m) { m.clearApplicationControlCaches(); },
         {"permittedStorage", "blockedStorage", "permittedPinfoldedNetwork", "pinfoldedNetwork"}},
        {"storage control",
         [](auto& m) { m.clearStorageControlCaches(); },
         {"permittedApplication", "blockedApplication", "permittedPinfoldedNetwork", "pinfoldedNetwork"}},
        {"pinfolding",
         [](auto& m) { m.clearPinfoldingCaches(); },
         {"permittedApplication", "blockedApplication", "permittedStorage", "blockedStorage",
          "permittedPinfoldedNetwork", "pinfoldedNetwork"}},
        {"all", [](auto& m) { m.clearAll(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since a clear would otherwise leave the next case with caches
        // already empty.
        FilledManager filled;
        // Shows that the ten caches answered beforehand; without it, a cache that was never filled
        // would pass as cleared.
        EXPECT_EQ(filled.answering().size(), 10u);
        c.clear(filled.m);
        EXPECT_EQ(filled.answering(), c.answering);
    }
}

// Both managers have network caches of the same names. The distinct keys "k" and "/p" show that
// neither sees the other's entries, and that clearing one leaves the other filled.
TEST(EventsCacheManagerTest, NetworkManagerKeepsItsOwnPair) {
    FilledManager filled;
    NetworkEventsCacheManager network;
    network.permittedPinfoldedNetworkEventsCache.insert("/p", CachePermitEvent("permit"));
    network.pinfoldedNetworkCache.insert("/p", SharedCacheValue<CacheNetworkPinfoldedEvent>::make(
                                                   "u", "h:1", "/p", MD5Hash(), NETrafficDirection::any));
    EXPECT_FALSE(network.permittedPinfoldedNetworkEventsCache["k"]);
    // Empties the other manager's network pair too, as only the full clear does, which makes it
    // the strongest check that "/p" survives.
    filled.m.clearAll();
    EXPECT_TRUE(network.permittedPinfoldedNetworkEventsCache.contains("/p", CachePermitEvent("permit")));
    EXPECT_TRUE(network.pinfoldedNetworkCache["/p"]);
    network.clearAll();
    EXPECT_FALSE(network.permittedPinfoldedNetworkEventsCache["/p"]);
    EXPECT_FALSE(network.pinfoldedNetworkCache["/p"]);
}

// The file path is the key and the values under it form a set, so a permitted read must not answer
// for a write of the same file by the same user and process.
TEST(EventsCacheManagerTest, StorageLookupsOfDifferentActionsAreEntriesUnderOneKey) {
    EventsCacheManager m;
    const auto read = CachePermitEvent::storageControl(QMEventActionType::read, "u", "/p", "/f");
    const auto write = CachePermitEvent::storageControl(QMEventActionType::write, "u", "/p", "/f");
    m.permittedStorageEventsCache.insert("/f", read);
    // The key "/f" is present by now; the answer is still no because the value itself is compared.
    EXPECT_FALSE(m.permittedStorageEventsCache.contains("/f", write));
    m.permittedStorageEventsCache.insert("/f", write);
    // Two entries show that the write joined the read instead of replacing it.
    EXPECT_EQ(m.permittedStorageEventsCache["/f"]->size(), 2u);
    EXPECT_TRUE(m.permittedStorageEventsCache.contains("/f", read));
}

TEST(EventsCacheManagerTest, InsertingAnEqualValueKeepsTheFirstMemberAndItsCost) {
    using V = CacheApplicationControlBlockEvent;
    const auto first = SharedCacheValue<V>::make(MD5Hash(), "u", "/x");  // costs 8 + 3
    // Set on the stored value only. The later lookup still finds it, so the access type plays no
    // part in equality, and it serves as a mark of which object came back.
    first->setAccessType(QMESAccessType::block);
    // Room for exactly two such values: a doubled cost would evict the first key.
    BlockEventsCache<V> cache("com.quillmark.test.blocked", 22);
    // Each value costs 11, so "/x" and "/y" fill the limit of 22 exactly. Were the equal insert
    // charged again, "/x" would stand at 22 and "/y" would bring the total to 33, over the limit.
    cache.insert("/x", first);
    cache.insert("/x", SharedCacheValue<V>::make(MD5Hash(), "u", "/x"));
    cache.insert("/y", SharedCacheValue<V>::make(MD5Hash(), "u", "/y"));
    const auto hit = cache.getCachedValue("/x", SharedCacheValue<V>::make(MD5Hash(), "u", "/x"));
    ASSERT_TRUE(hit);
    // Compares addresses: the hit is the object inserted first, neither the equal one inserted
    // after it nor the one built for the lookup.
    EXPECT_EQ(hit->pointer(), first.pointer());
    EXPECT_EQ((*hit)->accessType(), QMESAccessType::block);
    EXPECT_EQ(cache["/x"]->size(), 1u);
    EXPECT_TRUE(cache["/y"]);
}

// Monitors on several queues hit the same stored value and write its cells at once.
TEST(EventsCacheManagerTest, HitsShareTheStoredValueAcrossThreads) {
    using V = CacheNetworkPinfoldedEvent;
    // The single stored value is shared by eight threads, each of which looks it up, changes its
    // date and audit flag, and reads its event and description in between the others' writes.
    NetworkEventsCacheManager m;
    const auto stored = SharedCacheValue<V>::make(
        kDecided, test::fixtureNetworkEvent("h:1", "/p", "u"), NETrafficDirection::outbound,
        NetworkPinfoldingResult::denied, QMMonitorOnly::inherit, false);
    m.pinfoldedNetworkCache.insert("/p", stored);
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it while
        // earlier threads run; its parity decides which flag a thread writes.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The lookup value is built from user, host, path, hash and direction, and has to
                // equal one built from a whole network event. The date and flag written below must
                // not affect that equality, or later rounds would miss.
                const auto hit = m.pinfoldedNetworkCache.getCachedValue(
                    "/p", SharedCacheValue<V>::make("u", "h:1", "/p",
                                                    CDHash::fromHexStrWithoutSizeCheck(test::kFixtureCDHash),
                                                    NETrafficDirection::outbound));
                if (!hit) continue;
                ++hits;
                (*hit)->setEventDate((*hit)->eventDate() + std::chrono::seconds(1));
                (*hit)->setReportUnifiedAudit(t % 2 == 0);
                (void)(*hit)->networkConnectionEvent();
                (void)(*hit)->description();
            }
        });
    }
    // Joined before the checks, so that the count and the date are read after the last write.
    for (auto& thread : threads) thread.join();
    // Eight threads times 200 rounds: not one lookup may miss while the value is being changed.
    EXPECT_EQ(hits.load(), 1600);
    // Only a later date is required, not 1600 seconds more. Reading the date and setting it are
    // two steps, so two threads may start from the same date and add one second between them.
    EXPECT_GT(stored->eventDate(), kDecided);
}

}  // namespace
}  // namespace qm::events_cache_manager_tests
