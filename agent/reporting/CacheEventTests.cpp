/*
 * Checks the remembered decisions that the event caches share between threads: what identifies
 * them, what they cost in memory, how they print and how their stored event is replaced. Most
 * lookup tests build a stored value from fixture events and a lookup value from bare fields, then
 * require the cache to return the stored instance exactly when the identities agree. The
 * confinement tests instead store events into one entry and compare the lock-free flag with what
 * the locked read gives. Expected texts and sizes rest on the fixtures' default paths, user and
 * hashes, so changing those defaults changes the numbers here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/reporting/EventsCacheManager.h"
#include "agent/reporting/testing/ReportingFixtures.h"

namespace qm {
namespace {

using Date = CacheEvent::Date;
using std::chrono::seconds;

// A fixed decision time, unrelated to the clock, so a stored value's date differs from the one a
// lookup value takes from the current clock.
const Date kDecided = Date(seconds(1'700'000'000));

// Repeats one character to the full 32 digits of an MD5, so two different characters give two
// hashes that cannot match.
MD5Hash md5(char c = 'A') {
    return MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, c));
}
// Forty digits, the length the size test counts for a CD hash. The default 'C' has to agree with
// the fixtures' own CD hash, because lookups built with it are expected to find values made from
// fixture events.
CDHash cdhash(char c = 'C') {
    return CDHash::fromHexStrWithoutSizeCheck(std::string(40, c));
}

// Stores `stored` in a fresh cache under "key" and says, for each lookup value,
// whether it finds the stored instance itself.
template <class Value>
void expectLookups(const SharedCacheValue<Value>& stored,
                   const std::vector<std::pair<std::string, SharedCacheValue<Value>>>& lookups,
                   const std::vector<bool>& found) {
    // The cache is new for each call and everything sits under one key, so only the comparison of
    // values can decide between a hit and a miss.
    BlockEventsCache<Value> cache("com.quillmark.test.block-cache", 0);
    cache.insert("key", stored);
    // The two lists are parallel, and a shorter `found` would be indexed past its end below.
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(lookups.size(), found.size());
    for (size_t i = 0; i < lookups.size(); ++i) {
        SCOPED_TRACE(lookups[i].first);
        const auto hit = cache.getCachedValue("key", lookups[i].second);
        EXPECT_EQ(hit.has_value(), found[i]);
        if (hit) {
            // Equal contents are not enough: monitors change the shared entry through its setters,
            // so a hit has to be the very object that was inserted and not an equal one.
            EXPECT_EQ(hit->pointer(), stored.pointer());
        }
        // Compares the values directly as well, so that a failure shows whether equality itself is
        // off or only the way the cache finds the entry.
        EXPECT_EQ(*lookups[i].second == *stored, found[i]);
    }
}

// The first case sets both hashes and expects the 40-digit one, the second leaves only the MD5,
// and the third has only a SHA-256, which is passed over.
TEST(CacheEventTest, HashOfAnEventIsItsCDHashElseItsMD5ElseAnEmptyMD5) {
    EXPECT_EQ(cacheHashOf(QMExecutableHashInfo(md5(), std::nullopt, cdhash())).container(),
              std::string(40, 'C'));
    EXPECT_EQ(cacheHashOf(QMExecutableHashInfo(md5())).container(), std::string(32, 'A'));
    const auto none =
        cacheHashOf(QMExecutableHashInfo(std::nullopt, SHA256Hash::fromHexStrWithoutSizeCheck("B")));
    EXPECT_EQ(none.container(), "");
    // The text alone does not tell which kind of hash the box holds, so the alternative is checked
    // too.
    EXPECT_TRUE(std::holds_alternative<MD5Hash>(none.value()));
}

// Covers the defaults that a lookup value fills in for everything outside its identity.
TEST(CacheEventTest, LookupValuesCarryOnlyTheirIdentity) {
    // The manual clock has to be in place before `now` is read and before the values are built,
    // since their date defaults to the current clock's time at the call. With a running clock the
    // exact comparisons below would fail.
    ScopedClock clock(std::make_shared<ManualClock>());
    const Date now = currentClock()->now();

    const CacheApplicationControlBlockEvent application(md5(), "u", "/x");
    EXPECT_EQ(application.eventDate(), now);
    EXPECT_EQ(application.accessType(), QMESAccessType::allow);
    EXPECT_FALSE(application.processInfo());
    EXPECT_EQ(application.policyMonitorOnlyMode(), QMMonitorOnly::inherit);
    EXPECT_FALSE(application.reportUnifiedAudit());

    const CacheStorageControlBlockEvent storage(QMEventActionType::read, "u", "/p", "/f");
    EXPECT_EQ(storage.eventDate(), now);
    EXPECT_EQ(storage.lastUseDate(), now);
    EXPECT_TRUE(storage.reportPolicyAudit());
    EXPECT_FALSE(storage.fileInfo());

    const CacheNetworkPinfoldedEvent network("u", "h:1", "/p", md5(), NETrafficDirection::outbound);
    // A lookup value pairs `noPolicy` with `allow`, whereas a stored connection with `noPolicy` is
    // blocked; the two constructors choose the access type differently.
    EXPECT_EQ(network.pinfoldingResult(), NetworkPinfoldingResult::noPolicy);
    EXPECT_EQ(network.accessType(), QMESAccessType::allow);
    EXPECT_FALSE(network.reportUnifiedAudit());
}

// The stored event is read in place by the repeats answered from the entry
// and replaced by their reports.
TEST(CacheEventTest, AConfinementEntrysStoredEventIsReadInPlaceAndReplaced) {
    // Gives three answers: no event, false or true. The flag leaves as a value because the lock is
    // released when the read returns, so a reference into the stored event would no longer be
    // protected.
    const auto isMonitoredOnly = [](const CacheApplicationPinfoldedEvent& entry) {
        return entry.readLaunchingProcessInfo([](const std::optional<QMProcessEvent>& stored) {
            return stored ? std::optional(stored->isProcessMonitoredOnly()) : std::nullopt;
        });
    };
    EXPECT_EQ(isMonitoredOnly(CacheApplicationPinfoldedEvent(md5(), md5(), "u", "/x", "/l")), std::nullopt);

    const QMProcessEvent launcher = test::fixtureProcessEvent("/Applications/A.app/Contents/MacOS/A");
    // The entry keeps the launching process's event. The launched process supplies only its path
    // and hash, which is why the flag checked next is the launcher's.
    CacheApplicationPinfoldedEvent entry(kDecided, launcher, test::fixtureProcessEvent(),
                                         QMESAccessType::block, QMMonitorOnly::inherit, true);
    // Comparing an optional with a plain bool also fails when the optional is empty, so this
    // proves that an event is there as well as its flag.
    EXPECT_EQ(isMonitoredOnly(entry), launcher.isProcessMonitoredOnly());
    QMProcessEvent replaced = launcher;
    // Flipping the flag, whatever the fixture set it to, makes the old and new events differ, so a
    // store that did nothing would be caught.
    replaced.setIsProcessMonitoredOnly(!launcher.isProcessMonitoredOnly());
    entry.setLaunchingProcessInfo(replaced);
    EXPECT_EQ(isMonitoredOnly(entry), replaced.isProcessMonitoredOnly());
    EXPECT_EQ(entry.launchingProcessInfo(), replaced);
}

// A repeat asks whether the confinement entry keeps an event without its
// lock: the answer follows every store, for both kinds of entry.
TEST(CacheEventTest, WhetherAConfinementEntryKeepsAnEventFollowsWhatIsStored) {
    // One event serves as launcher, launched process and file accessor, as only its presence
    // matters in this test.
    const QMProcessEvent process = test::fixtureProcessEvent("/Applications/A.app/Contents/MacOS/A");
    CacheApplicationPinfoldedEvent launch(kDecided, process, process, QMESAccessType::block,
                                          QMMonitorOnly::inherit, true);
    CacheStoragePinfoldedEvent access(kDecided, QMPinfoldingFilePermission::read, "/f", process,
                                      QMESAccessType::block, QMMonitorOnly::inherit, true);
    EXPECT_FALSE(CacheApplicationPinfoldedEvent(md5(), md5(), "u", "/x", "/l").hasLaunchingProcessInfo());
    EXPECT_FALSE(CacheStoragePinfoldedEvent(QMPinfoldingFilePermission::read, "/f", "/p", md5(), "u")
                     .hasProcessInfo());
    EXPECT_TRUE(launch.hasLaunchingProcessInfo());
    EXPECT_TRUE(access.hasProcessInfo());

    // Both entries start with an event, so this sequence takes them from present to absent, back
    // to present and to absent again. A flag that was only ever raised would fail at the first
    // step.
    const std::vector<std::optional<QMProcessEvent>> stores = {std::nullopt, process, std::nullopt};
    for (const auto& stored : stores) {
        launch.setLaunchingProcessInfo(stored);
        access.setProcessInfo(stored);
        // The flag is read without the lock and the event under it; with one thread the two have
        // to agree after each store.
        EXPECT_EQ(launch.hasLaunchingProcessInfo(), stored.has_value());
        EXPECT_EQ(access.hasProcessInfo(), stored.has_value());
        EXPECT_EQ(launch.launchingProcessInfo(), stored);
        EXPECT_EQ(access.processInfo(), stored);
    }
}

// Repeats ask whether a confinement entry keeps an event, without its lock,
// while the reports' thread stores the entry's event back: the answer stays
// yes through every store-back, and the event read after it is there.
TEST(CacheEventTest, AConfinementEntryKeepsItsEventWhileItIsStoredBackUnderRepeats) {
    // Two different events make each store replace real contents, and a reader may meet either
    // one. The readers therefore check only that an event is present, not which.
    const QMProcessEvent first = test::fixtureProcessEvent("/Applications/A.app/Contents/MacOS/A");
    const QMProcessEvent second = test::fixtureProcessEvent("/Applications/B.app/Contents/MacOS/B");
    CacheApplicationPinfoldedEvent launch(kDecided, first, first, QMESAccessType::block,
                                          QMMonitorOnly::inherit, true);
    CacheStoragePinfoldedEvent access(kDecided, QMPinfoldingFilePermission::read, "/f", first,
                                      QMESAccessType::block, QMMonitorOnly::inherit, true);
    // Both are atomic because the reader threads and this thread use them at the same time. They
    // and the two entries are declared outside the inner block, so they outlive the threads that
    // hold references to them.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    {
        // The vector's destructor joins the threads at the end of this block, so `missing` is
        // final when it is checked. `done` has to be set before that point, or the join would wait
        // forever.
        std::vector<std::jthread> repeats;
        for (int t = 0; t < 4; ++t)
            repeats.emplace_back([&] {
                while (!done.load()) {
                    // The flag is asked first and the event fetched second, the order a repeat
                    // uses. Between the two a store may swap the event, but the swap happens under
                    // the write lock, so the fetch sees the old or the new event and no gap.
                    if (!launch.hasLaunchingProcessInfo() || !launch.launchingProcessInfo()) ++missing;
                    if (!access.hasProcessInfo() || !access.processInfo()) ++missing;
                }
            });
        for (int i = 0; i < 500; ++i) {
            // Even rounds store `second` and odd rounds `first`. The entries begin with `first`,
            // so the very first round already changes them and each later one changes them back or
            // forth.
            launch.setLaunchingProcessInfo(i % 2 ? first : second);
            access.setProcessInfo(i % 2 ? first : second);
        }
        done.store(true);
    }
    EXPECT_EQ(missing.load(), 0);
}

// Pins the memory cost of each kind of value, with sums written term by term so that a changed
// total shows which part moved.
TEST(CacheEventTest, ValuesCostTheirTextsTheirHashAndTheirEvent) {
    struct Case {
        std::string name;
        // A function rather than a value, because these entries cannot be copied into a table;
        // each is built, measured and destroyed inside its own call.
        std::function<int64_t()> cost;
        int64_t expected;
    };
    // The lambdas below hold this by reference, so it has to stay alive until the loop at the end
    // has run them.
    const auto process = test::fixtureProcessEvent();
    const std::vector<Case> cases = {
        // Lookup values with empty texts: 8 and the hash text.
        {"application lookup",
         [] { return CacheApplicationControlBlockEvent(md5(), "", "").valueInMemorySize(); }, 40},
        {"storage lookup",
         [] {
             // This kind has no hash among its fields, so with empty texts only the fixed 8
             // remains.
             return CacheStorageControlBlockEvent(QMEventActionType::read, "", "", "").valueInMemorySize();
         },
         8},
        {"file pinfolding lookup",
         [] {
             return CacheStoragePinfoldedEvent(QMPinfoldingFilePermission::read, "", "", cdhash(), "")
                 .valueInMemorySize();
         },
         48},
        {"execution pinfolding lookup",
         [] { return CacheApplicationPinfoldedEvent(md5(), cdhash(), "", "", "").valueInMemorySize(); }, 80},
        {"network lookup",
         [] {
             return CacheNetworkPinfoldedEvent("", "", "",
                                               SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'B')),
                                               NETrafficDirection::any)
                 .valueInMemorySize();
         },
         72},
        // Stored values: texts, the CD hash (40) and the event (process 534, file 181, connection 182).
        {"application stored",
         [&] {
             return CacheApplicationControlBlockEvent(kDecided, process, QMESAccessType::block,
                                                      QMMonitorOnly::secure, true)
                 .valueInMemorySize();
         },
         8 + 2 + 1 + 40 + 534},
        {"storage stored",
         [] {
             return CacheStorageControlBlockEvent(kDecided, test::fixtureFileEvent(), QMEventActionType::read,
                                                  QMMonitorOnly::secure, QMESAccessType::block, true)
                 .valueInMemorySize();
         },
         8 + 1 + 2 + 2 + 181},
        {"file pinfolding stored",
         [&] {
             return CacheStoragePinfoldedEvent(kDecided, QMPinfoldingFilePermission::write, "/f", process,
                                               QMESAccessType::block, QMMonitorOnly::secure, true)
                 .valueInMemorySize();
         },
         8 + 2 + 2 + 1 + 40 + 534},
        {"execution pinfolding stored",
         [&] {
             // Two paths and two hashes are counted but only one event, the launcher's 534, since
             // the launched process's event is not kept: 8 + 2 + 1 + 40 + 2 + 40 + 534 = 627.
             return CacheApplicationPinfoldedEvent(kDecided, process, process, QMESAccessType::block,
                                                   QMMonitorOnly::secure, true)
                 .valueInMemorySize();
         },
         8 + 2 + 1 + 40 + 2 + 40 + 534},
        {"network stored",
         [] {
             // The terms are the fixed 8, the process path "/x"-sized 2, the network path "h:1"
             // with 3, the CD hash, the user and the connection: 236 in all.
             return CacheNetworkPinfoldedEvent(kDecided, test::fixtureNetworkEvent(),
                                               NETrafficDirection::outbound, NetworkPinfoldingResult::denied,
                                               QMMonitorOnly::secure, true)
                 .valueInMemorySize();
         },
         8 + 2 + 3 + 40 + 1 + 182},
    };
    for (const auto& c : cases) EXPECT_EQ(c.cost(), c.expected) << c.name;
}

TEST(CacheEventTest, ApplicationControlLookupsFindTheStoredValueByIdentityAlone) {
    using V = CacheApplicationControlBlockEvent;
    const auto stored = SharedCacheValue<V>::make(kDecided, test::fixtureProcessEvent("/x", "u"),
                                                  QMESAccessType::block, QMMonitorOnly::monitor, true);
    // Changes the answer and the date before the lookups, which carry `allow` and the current
    // time. The first lookup still has to hit, while the others each differ in one identity field;
    // "/X" shows that paths are compared with case.
    stored->setAccessType(QMESAccessType::readonly);
    stored->setEventDate(kDecided + seconds(60));
    expectLookups<V>(stored,
                     {{"same identity", SharedCacheValue<V>::make(cdhash(), "u", "/x")},
                      {"other hash", SharedCacheValue<V>::make(md5(), "u", "/x")},
                      {"other user", SharedCacheValue<V>::make(cdhash(), "root", "/x")},
                      {"other path", SharedCacheValue<V>::make(cdhash(), "u", "/X")}},
                     {true, false, false, false});
}

// A probe names the identity without building a whole value. It has to select exactly the entries
// that a lookup value would, so the cases mirror those of the previous test.
TEST(CacheEventTest, ApplicationControlProbesFindTheStoredValueByIdentityAlone) {
    using V = CacheApplicationControlBlockEvent;
    BlockEventsCache<V> cache("com.quillmark.test.probes", 0);
    const auto stored = SharedCacheValue<V>::make(kDecided, test::fixtureProcessEvent("/x", "u"),
                                                  QMESAccessType::block, QMMonitorOnly::monitor, true);
    cache.insert("/x", stored);
    const std::string hashText(stored->cachedHash().container());
    // Equal identities have to hash alike by both routes. If the probe's hash drifted from the
    // stored value's, a hashed search could miss an entry that `matches` would accept.
    EXPECT_EQ(V::hashOf(V::Probe{"/x", "u", hashText}), stored->hashValue());
    struct Case {
        std::string name;
        V::Probe probe;
        bool found;
    };
    const std::vector<Case> cases = {
        {"same identity", {"/x", "u", hashText}, true},
        {"other hash", {"/x", "u", md5().container()}, false},
        {"other user", {"/x", "root", hashText}, false},
        {"other path", {"/X", "u", hashText}, false},
    };
    for (const auto& c : cases) {
        // Checks the comparison by itself before the cache is asked, which separates a wrong
        // comparison from a wrong search.
        EXPECT_EQ(stored->matches(c.probe), c.found) << c.name;
        const auto found = cache.getCachedValue("/x", c.probe);
        ASSERT_EQ(found.has_value(), c.found) << c.name;
        if (found) {
            EXPECT_EQ(found->pointer(), stored.pointer()) << c.name;  // the stored instance
        }
    }
}

// Each block stores one kind of value and changes one identity field per lookup, apart from the
// swapped hashes. Fields left unvaried in a block are not covered by it.
TEST(CacheEventTest, PinfoldingAndStorageLookupsFindTheStoredValueByIdentityAlone) {
    const auto process = test::fixtureProcessEvent("/x", "u");
    {
        using V = CacheStorageControlBlockEvent;
        const auto stored = SharedCacheValue<V>::make(kDecided, test::fixtureFileEvent("/f", "/p", "u"),
                                                      QMEventActionType::write, QMMonitorOnly::secure,
                                                      QMESAccessType::block, false);
        expectLookups<V>(stored,
                         {{"same", SharedCacheValue<V>::make(QMEventActionType::write, "u", "/p", "/f")},
                          {"action", SharedCacheValue<V>::make(QMEventActionType::read, "u", "/p", "/f")},
                          {"process", SharedCacheValue<V>::make(QMEventActionType::write, "u", "/q", "/f")},
                          {"file", SharedCacheValue<V>::make(QMEventActionType::write, "u", "/p", "/g")}},
                         {true, false, false, false});
    }
    {
        using V = CacheStoragePinfoldedEvent;
        // The permission is part of the identity: a decision remembered for reading a file must
        // not answer a write to the same file by the same process.
        const auto read = QMPinfoldingFilePermission::read;
        const auto stored = SharedCacheValue<V>::make(kDecided, read, "/f", process, QMESAccessType::block,
                                                      QMMonitorOnly::secure, true);
        expectLookups<V>(stored,
                         {{"same", SharedCacheValue<V>::make(read, "/f", "/x", cdhash(), "u")},
                          {"permission", SharedCacheValue<V>::make(QMPinfoldingFilePermission::write, "/f",
                                                                   "/x", cdhash(), "u")},
                          {"hash", SharedCacheValue<V>::make(read, "/f", "/x", md5(), "u")},
                          {"user", SharedCacheValue<V>::make(read, "/f", "/x", cdhash(), "v")}},
                         {true, false, false, false});
    }
    {
        using V = CacheApplicationPinfoldedEvent;
        // The launcher has only an MD5, and the launched process a CD hash, so the two hashes
        // differ. That lets the swapped lookup prove that each hash is compared in its own role
        // and not as an unordered pair.
        const auto launcher = test::fixtureProcessEvent("/l", "u", QMExecutableHashInfo(md5('D')));
        const auto stored = SharedCacheValue<V>::make(kDecided, launcher, process, QMESAccessType::block,
                                                      QMMonitorOnly::secure, true);
        expectLookups<V>(stored,
                         {{"same", SharedCacheValue<V>::make(md5('D'), cdhash(), "u", "/x", "/l")},
                          {"launcher hash", SharedCacheValue<V>::make(md5('E'), cdhash(), "u", "/x", "/l")},
                          {"launched path", SharedCacheValue<V>::make(md5('D'), cdhash(), "u", "/y", "/l")},
                          {"swapped hashes", SharedCacheValue<V>::make(cdhash(), md5('D'), "u", "/x", "/l")}},
                         {true, false, false, false});
    }
    {
        using V = CacheNetworkPinfoldedEvent;
        // `any` in the lookups below is an ordinary direction, not a wildcard, so it does not find
        // an entry stored as outbound.
        const auto out = NETrafficDirection::outbound;
        const auto stored =
            SharedCacheValue<V>::make(kDecided, test::fixtureNetworkEvent("h:1", "/p", "u"), out,
                                      NetworkPinfoldingResult::denied, QMMonitorOnly::secure, true);
        // Whether to report is outside the identity, so changing it must not hide the entry from
        // the lookups.
        stored->setReportUnifiedAudit(false);
        expectLookups<V>(
            stored,
            {{"same", SharedCacheValue<V>::make("u", "h:1", "/p", cdhash(), out)},
             {"direction", SharedCacheValue<V>::make("u", "h:1", "/p", cdhash(), NETrafficDirection::any)},
             {"network path", SharedCacheValue<V>::make("u", "h:2", "/p", cdhash(), out)}},
            {true, false, false});
    }
}

// Such events can still be cached: the stored value and the lookup both use the default MD5 value,
// so path and user decide the match.
TEST(CacheEventTest, AnEventWithoutCDOrMD5HashIsFoundWithTheEmptyHash) {
    using V = CacheApplicationControlBlockEvent;
    const auto sha256Only =
        QMExecutableHashInfo(std::nullopt, SHA256Hash::fromHexStrWithoutSizeCheck(test::kFixtureSHA256));
    const auto stored = SharedCacheValue<V>::make(kDecided, test::fixtureProcessEvent("/x", "u", sha256Only),
                                                  QMESAccessType::block, QMMonitorOnly::secure, false);
    EXPECT_EQ(stored->cachedHash().container(), "");
    expectLookups<V>(stored, {{"empty hash", SharedCacheValue<V>::make(MD5Hash(), "u", "/x")}}, {true});
}

// Anything but an explicit `allowed` is stored as blocked, including `noPolicy`. A new result
// added to the enumeration would be blocked too unless the constructor is changed.
TEST(CacheEventTest, ConnectionsAreStoredBlockedUnlessConfinementAllowedThem) {
    const std::vector<std::pair<NetworkPinfoldingResult, QMESAccessType>> cases = {
        {NetworkPinfoldingResult::noPolicy, QMESAccessType::block},
        {NetworkPinfoldingResult::denied, QMESAccessType::block},
        {NetworkPinfoldingResult::allowed, QMESAccessType::allow},
    };
    for (const auto& [result, access] : cases) {
        const CacheNetworkPinfoldedEvent value(kDecided, test::fixtureNetworkEvent(),
                                               NETrafficDirection::outbound, result, QMMonitorOnly::inherit,
                                               true);
        EXPECT_EQ(value.accessType(), access) << caseName(result);
        EXPECT_EQ(value.pinfoldingResult(), result);
        // The network path and the hash come from the event itself, not from separate arguments.
        EXPECT_EQ(value.networkPath(), "h:1");
        EXPECT_EQ(value.processHash().container(), test::kFixtureCDHash);
    }
}

// Whole texts are compared, so a changed label or order shows up here.
TEST(CacheEventTest, DescriptionsNameTheDecision) {
    const auto process = test::fixtureProcessEvent("/x", "u", QMExecutableHashInfo(md5()));
    EXPECT_EQ(CacheApplicationControlBlockEvent(kDecided, process, QMESAccessType::block,
                                                QMMonitorOnly::inherit, true)
                  .description(),
              "Application Control Cache Block Event(processPath: /x, username: u, process hash: " +
                  std::string(32, 'A') + ", authorization result: block)");
    // The enumerator ends in an underscore because `delete` is a keyword, but the text shows the
    // plain word.
    EXPECT_EQ(CacheStorageControlBlockEvent(QMEventActionType::delete_, "u", "/p", "/f").description(),
              "Storage Control Cache Block Event(filePath: /f, processPath: /p, username: u, filesystem "
              "event type: "
              "delete, authorization result: allow)");
    // This text prints the stored event in place of the process path, so a lookup value shows
    // "none" even though "/p" was given.
    EXPECT_EQ(
        CacheStoragePinfoldedEvent(QMPinfoldingFilePermission::write, "/f", "/p", md5(), "u").description(),
        "Storage Cache Pinfolded Event(process: none, username: u, filesystem event: write, authorization "
        "result: allow)");
    EXPECT_EQ(
        CacheApplicationPinfoldedEvent(md5(), md5(), "u", "/x", "/l").description(),
        "Application Cache Pinfolded Event(launching process: none, process: /x, username: u, authorization "
        "result: allow)");
    const auto network =
        CacheNetworkPinfoldedEvent(kDecided, test::fixtureNetworkEvent("h:1", "/p", "u"),
                                   NETrafficDirection::outbound, NetworkPinfoldingResult::denied,
                                   QMMonitorOnly::inherit, true)
            .description();
    // Only the order is checked, because the full text also embeds the connection's own fields. A
    // missing "h:1" fails as well, since `find` then gives the largest possible position.
    EXPECT_LT(network.find("h:1"), network.find("/p"));
    EXPECT_NE(network.find("username: u"), std::string::npos);
}

// A process's path and arguments are bytes, not always UTF-8. The event's text
// inside a description once came from a strict JSON dump, which throws on
// such bytes: describing a cached confinement of such a process threw.
TEST(CacheEventTest, DescriptionsOfEventsWithBytesThatAreNotUTF8DoNotThrow) {
    // The byte 0xFF occurs in no valid UTF-8 text, so a strict dump would be sure to reject this
    // path.
    const auto process = test::fixtureProcessEvent("/bin/x\xFF", "u", QMExecutableHashInfo(md5()));
    const std::vector<std::pair<std::string, std::function<std::string()>>> descriptions = {
        {"file pinfolding",
         [&] {
             return CacheStoragePinfoldedEvent(kDecided, QMPinfoldingFilePermission::read, "/f", process,
                                               QMESAccessType::block, QMMonitorOnly::inherit, false)
                 .description();
         }},
        {"execution pinfolding",
         [&] {
             // The bad path belongs to the launcher because that is the event this entry stores
             // and prints as JSON.
             return CacheApplicationPinfoldedEvent(kDecided, process, test::fixtureProcessEvent(),
                                                   QMESAccessType::block, QMMonitorOnly::inherit, false)
                 .description();
         }},
    };
    for (const auto& [name, describe] : descriptions) {
        SCOPED_TRACE(name);
        std::string text;
        // The assignment is inside the check so the text can be examined afterwards; if it threw,
        // `text` would stay empty and the next check would fail too.
        EXPECT_NO_THROW(text = describe());
        // Only the bad byte is replaced, so the readable part of the path has to survive.
        EXPECT_NE(text.find("/bin/x"), std::string::npos);
    }
}

}  // namespace
}  // namespace qm
