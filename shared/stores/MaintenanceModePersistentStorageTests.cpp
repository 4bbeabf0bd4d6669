/*
 * Runs the maintenance mode storage against a policy store and a hand-set clock, so that activity
 * and expiry depend on the times a test chooses. Modes usually enter through set(), which changes
 * memory at once and leaves the store to a queued write; stored() reads them back through a newly
 * fetched storage. Tests compare the two sides, since pruning and failed writes make them differ.
 * Others write rows past the storage, hold the queue back, or run readers and pruning on threads
 * beside the replacements.
 */
#include "shared/stores/MaintenanceModePersistentStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/testing/PolicyStorageTest.h"
#include "shared/stores/testing/QueueGate.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using Type = QMMaintenanceType;
using std::chrono::seconds;

// The default range of mode() begins here and the fixture's clock starts one hour later.
constexpr std::int64_t jan1 = 1'704'067'200;  // 2024-01-01T00:00:00 UTC

MaintenanceMode::Date utc(std::int64_t secondsSince1970) {
    return MaintenanceMode::Date(seconds(secondsSince1970));
}

// Builds the mode from a server model, so its dates start as text and a test can pass one that
// does not parse. The default range, the whole of 2024-01-01, holds the fixture's starting time of
// 01:00, so a mode made with the defaults is active until a test moves the clock past it.
MaintenanceMode mode(std::string id, Type type, std::string start = "2024-01-01T00:00:00",
                     std::string end = "2024-01-02T00:00:00", std::vector<std::string> users = {}) {
    QMMaintenanceMode server;
    server.maintenanceId = std::move(id);
    server.type = type;
    server.startDate = std::move(start);
    server.endDate = std::move(end);
    server.users = std::move(users);
    server.computerId = "c-1";
    server.application = "app";
    server.appliesToType = QMAppliesToType::automaticComputer;
    server.maintenanceTypeId = 4;
    server.permitEnd = true;
    server.computerInstallDate = "2023-01-01T00:00:00";
    return MaintenanceMode(server);
}

// Starts from default flags and sets the named ones through member pointers. Tests compare the
// whole value, so a flag that is set but not named here fails them too.
MaintenanceModeFlags flagsOf(std::initializer_list<bool MaintenanceModeFlags::*> set) {
    MaintenanceModeFlags flags;
    for (auto flag : set) flags.*flag = true;
    return flags;
}

using test::QueueGate;

class MaintenanceModeStorageTest : public test::PolicyStorageTest<MaintenanceModePersistentStorage> {
  protected:
    // Storages made by one test share its container, queue and clock, so a second one finds in the
    // store what the first one wrote.
    std::unique_ptr<MaintenanceModePersistentStorage> makeStorage() override {
        return std::make_unique<MaintenanceModePersistentStorage>(container, queue, clock);
    }
    // What the store holds, not what the tested storage has in memory. Tests call this straight
    // after set(), so they rely on fetchedAfresh() to let the queued write finish first.
    std::vector<MaintenanceMode> stored() {
        return fetchedAfresh()->getMaintenanceModeCollection()->maintenanceModes;
    }
    // The flags are computed here, at the clock's present time, and the storage takes them as
    // given. Moving the clock afterwards leaves them as they are until something recomputes them.
    void set(std::vector<MaintenanceMode> modes) {
        storage->setMaintenanceModes(
            std::make_shared<MaintenanceModeCollection>(std::move(modes), clock->now()));
    }
    // Writes a row past the storage, so it can hold values that no MaintenanceMode would give. The
    // columns and values must agree in number and order.
    void insertRaw(std::string_view columns, std::initializer_list<QMStoreValue> values) {
        std::string marks;
        // One placeholder per value: three values give "?, ?, ?".
        for (std::size_t index = 0; index < values.size(); ++index) marks += index == 0 ? "?" : ", ?";
        container->write([&](QMStoreContext& context) {
            context.execute(
                "INSERT INTO \"MaintenanceModeItem\" (" + std::string(columns) + ") VALUES (" + marks + ")",
                values);
            context.save();
        });
    }

    // Wall time 2024-01-01T01:00:00. makeStorage() reads this member, so it may run only once the
    // fixture is constructed.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000, utc(jan1 + 3600));
};

// The monitor-only flag comes from the constructor and not from a mode: the list is empty while it
// is set. Fetching an empty store clears it, since flags recomputed from no modes are all unset.
TEST_F(MaintenanceModeStorageTest, MonitorOnlyUntilFetchThenWhatTheStoreHolds) {
    EXPECT_EQ(storage->getMaintenanceModeFlags(), flagsOf({&MaintenanceModeFlags::applicationMonitorOnly}));
    EXPECT_TRUE(storage->getMaintenanceModeCollection()->maintenanceModes.empty());
    storage->fetch();
    EXPECT_EQ(storage->getMaintenanceModeFlags(), MaintenanceModeFlags());
    EXPECT_EQ(logger->messages("debug"),
              std::vector<std::string>{"Maintenance Modes Storage: Fetching items..."});
}

// The list mixes a mode yet to begin, one with users, one of unknown type and one with an
// unreadable start, so that none of these is lost or moved on the way through the store.
TEST_F(MaintenanceModeStorageTest, ModesSurviveAReopenInOrderWithFlagsRecomputed) {
    const std::vector<MaintenanceMode> modes = {
        mode("future", Type::lockdown, "2024-02-01T00:00:00", "2024-02-02T00:00:00"),
        mode("learn", Type::learning, "2024-01-01T00:00:00", "2024-01-02T00:00:00", {"zoe", "adam"}),
        mode("unknown", Type::unknown),
        mode("iso", Type::isolation, "not a date", "2020-01-01T00:00:00"),
    };
    set(modes);
    const auto reloaded = stored();
    EXPECT_EQ(reloaded, modes);
    ASSERT_EQ(reloaded.size(), 4u);
    EXPECT_EQ(reloaded[1].users, (std::vector<std::string>{"zoe", "adam"}));
    // 1'577'836'800 is 2020-01-01T00:00:00 UTC: the end that parses is kept beside a start that
    // does not.
    EXPECT_EQ(reloaded[3].endDate, utc(1'577'836'800));

    auto fresh = makeStorage();
    fresh->fetch();
    // At 01:00 "future" has not begun and the unknown type has no flag. "iso" still sets its flag
    // although its end is long past, because a mode whose start cannot be read counts as active.
    EXPECT_EQ(fresh->getMaintenanceModeFlags(),
              flagsOf({&MaintenanceModeFlags::learning, &MaintenanceModeFlags::isolation}));
    EXPECT_TRUE(logger->messages("error").empty());
}

TEST_F(MaintenanceModeStorageTest, StoredItemsThatGiveNoModeAreSkipped) {
    const std::string_view columns =
        "\"maintenanceId\", \"type\", \"startDate\", \"endDate\", \"computerId\", \"application\", "
        "\"appliesToType\", \"addedBy\", \"computerInstallDate\"";
    // The one row that gives a mode. The rows after it each change one value besides the id: the
    // type's capital letter, an appliesToType of 4, and a null computerId.
    insertRaw(columns, {"good", "learning", "x", "y", "c", "a", 0, "", ""});
    insertRaw(columns, {"bad type", "Learning", "x", "y", "c", "a", 0, "", ""});
    insertRaw(columns, {"bad applies", "learning", "x", "y", "c", "a", 4, "", ""});
    insertRaw(columns, {"no computer", "learning", "x", "y", nullptr, "a", 0, "", ""});
    storage->fetch();
    const auto collection = storage->getMaintenanceModeCollection();
    ASSERT_EQ(collection->maintenanceModes.size(), 1u);
    EXPECT_EQ(collection->maintenanceModes[0].maintenanceId, "good");
    // Neither date text parses, so it counts as active.
    EXPECT_TRUE(storage->getMaintenanceModeFlags().learning);
    EXPECT_TRUE(storage->hasActiveMaintenanceModes());
}

// The three queries go by type and list position alone. In "not yet started counts", "H" wins over
// the active "L2" because learning by hash only also counts for the application id and stands
// earlier, while the query for plain learning passes over it and finds "L2".
TEST_F(MaintenanceModeStorageTest, QueriesPickTheFirstModeInListOrderWhateverItsDates) {
    struct Case {
        const char* name;
        std::vector<MaintenanceMode> modes;
        std::optional<std::string> applicationId;
        std::optional<std::string> storageId;
        std::optional<std::string> firstLearning;
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt, std::nullopt, std::nullopt},
        {"learning then monitor-only",
         {mode("L", Type::learning), mode("M", Type::applicationMonitorOnly)},
         "L",
         std::nullopt,
         "L"},
        {"not yet started counts",
         {mode("S", Type::storageMonitorOnly, "2030-01-01T00:00:00", "2030-01-02T00:00:00"),
          mode("H", Type::learningHashOnly, "2030-01-01T00:00:00", "2030-01-02T00:00:00"),
          mode("L2", Type::learning)},
         "H",
         "S",
         "L2"},
        {"other types only", {mode("E", Type::elevation), mode("N", Type::networkMonitorOnly)}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        storage->replaceMaintenanceModes(c.modes);
        EXPECT_EQ(storage->getApplicationMaintenanceId(), c.applicationId) << c.name;
        EXPECT_EQ(storage->getStorageMaintenanceId(), c.storageId) << c.name;
        const auto learning = storage->getMaintenanceMode(Type::learning);
        // Reduces the found mode to its id, so that a missing mode and an expected nullopt compare
        // as equal.
        EXPECT_EQ(learning ? std::optional(learning->maintenanceId) : std::nullopt, c.firstLearning)
            << c.name;
    }
    storage->replaceMaintenanceModes({});
    EXPECT_FALSE(storage->hasActiveMaintenanceModes());
    EXPECT_FALSE(storage->hasExpiredMaintenanceModes());
}

// The given flags contradict the list on purpose: lockdown is set, yet the one mode is learning.
// Removing expired modes drops nothing here, as the mode runs until 2024-01-02, but it still
// recomputes the flags from the list.
TEST_F(MaintenanceModeStorageTest, SetKeepsTheGivenFlagsUntilTheNextRecomputation) {
    storage->setMaintenanceModes(std::make_shared<MaintenanceModeCollection>(
        std::vector<MaintenanceMode>{mode("L", Type::learning)}, flagsOf({&MaintenanceModeFlags::lockdown})));
    EXPECT_EQ(storage->getMaintenanceModeFlags(), flagsOf({&MaintenanceModeFlags::lockdown}));
    storage->removeExpiredMaintenanceModes();
    EXPECT_EQ(storage->getMaintenanceModeFlags(), flagsOf({&MaintenanceModeFlags::learning}));
}

TEST_F(MaintenanceModeStorageTest, ExpiredModesAreDroppedFromMemoryOnly) {
    // Now is 2024-01-01T01:00:00; "short" ends at 02:00, "open" has no end it can read.
    set({mode("short", Type::learning, "2024-01-01T00:00:00", "2024-01-01T02:00:00"),
         mode("open", Type::elevation, "2024-01-01T00:00:00", "whenever"),
         mode("later", Type::lockdown, "2024-01-01T03:00:00", "2024-01-01T04:00:00")});
    // The queued write reads the list when it runs. Without this wait it could run after the
    // pruning below and store two modes, and the last check expects three.
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(storage->hasExpiredMaintenanceModes());
    EXPECT_TRUE(storage->hasActiveMaintenanceModes());

    clock->advance(std::chrono::hours(1));  // 02:00, the end itself: still inside
    EXPECT_FALSE(storage->hasExpiredMaintenanceModes());
    // 02:00:01, one second past the end of "short".
    clock->advance(seconds(1));
    EXPECT_TRUE(storage->hasExpiredMaintenanceModes());
    storage->removeExpiredMaintenanceModes();
    EXPECT_FALSE(storage->hasExpiredMaintenanceModes());
    const auto kept = storage->getMaintenanceModeCollection();
    ASSERT_EQ(kept->maintenanceModes.size(), 2u);
    EXPECT_EQ(kept->maintenanceModes[0].maintenanceId, "open");
    EXPECT_EQ(kept->maintenanceModes[1].maintenanceId, "later");
    // Recomputed at 02:00:01: "open" counts as active without a readable end, and "later" begins
    // only at 03:00.
    EXPECT_EQ(kept->flags, flagsOf({&MaintenanceModeFlags::elevation}));
    EXPECT_EQ(stored().size(), 3u);
}

// Nothing expires when a scheduled mode begins: the expiry check learns of it from this test alone.
// The monitor-only flag a storage starts with belongs to no mode, and no mode's start clears it.
TEST_F(MaintenanceModeStorageTest, AModeThatBeganAfterTheFlagsWereComputedCountsAsStarted) {
    EXPECT_FALSE(storage->hasStartedMaintenanceModes());
    // Now is 2024-01-01T01:00:00; "later" begins at 03:00.
    set({mode("open", Type::elevation, "2024-01-01T00:00:00", "2024-01-02T00:00:00"),
         mode("later", Type::lockdown, "2024-01-01T03:00:00", "2024-01-01T04:00:00")});
    EXPECT_FALSE(storage->hasStartedMaintenanceModes());
    // From 01:00:00 to 02:59:59, the last second before "later" begins.
    clock->advance(std::chrono::hours(2) - seconds(1));
    EXPECT_FALSE(storage->hasStartedMaintenanceModes());
    clock->advance(seconds(1));  // 03:00, the start itself: inside
    EXPECT_TRUE(storage->hasStartedMaintenanceModes());
    EXPECT_FALSE(storage->hasExpiredMaintenanceModes());
    // Nothing has expired, so this call matters only for recomputing the flags. Lockdown is now
    // set, and the mode no longer counts as started without effect.
    storage->removeExpiredMaintenanceModes();
    EXPECT_FALSE(storage->hasStartedMaintenanceModes());
    EXPECT_EQ(storage->getMaintenanceModeFlags(),
              flagsOf({&MaintenanceModeFlags::elevation, &MaintenanceModeFlags::lockdown}));
    // Past its end it has expired, which is the other test's business.
    clock->advance(std::chrono::hours(1) + seconds(1));
    // The time is 04:00:01. The lockdown flag is still set from the last computation, but its mode
    // is no longer active.
    EXPECT_FALSE(storage->hasStartedMaintenanceModes());
    EXPECT_TRUE(storage->hasExpiredMaintenanceModes());
}

// The queued write reads the collection's list when it runs, while the expiry handling prunes that
// same list in place: the write copies it under the storage's lock, and the pruned list is what is
// stored.
TEST_F(MaintenanceModeStorageTest, QueuedWriteCopiesTheListUnderTheLockWhileExpiryPrunesIt) {
    // Holds the queue so that the write queued by set() cannot run before the pruning; opening the
    // gate then lets it store the list already pruned.
    auto gate = std::make_unique<QueueGate>(*queue);
    set({mode("ends", Type::learning, "2024-01-01T00:00:00", "2024-01-01T02:00:00"),
         mode("stays", Type::elevation)});
    // Together with the next step this gives 03:00:01, past the 02:00 end of "ends" and well
    // inside the range of "stays".
    clock->advance(std::chrono::hours(2));
    clock->advance(seconds(1));
    storage->removeExpiredMaintenanceModes();
    gate->open();
    const auto afterPrune = stored();
    ASSERT_EQ(afterPrune.size(), 1u);
    EXPECT_EQ(afterPrune[0].maintenanceId, "stays");

    // Writes and prunes of one shared collection side by side; the sanitizer build watches them.
    std::atomic<bool> done = false;
    // The thread refers to locals of this test, so it has to be joined before they go. The checks
    // that could end the test early stand before its start.
    std::thread pruner([&] {
        while (!done) {
            storage->removeExpiredMaintenanceModes();
            (void)storage->getMaintenanceModeFlags();
        }
    });
    // "old" ended in 2020, so the pruner may drop it from a new collection at any moment, before
    // or after the write copies the list.
    for (int round = 0; round < 100; ++round)
        set({mode("old", Type::learning, "2020-01-01T00:00:00", "2020-01-02T00:00:00"),
             mode("kept", Type::lockdown)});
    // The pruner is stopped only after the queue has drained, so the last writes run beside it
    // too.
    queue->waitUntilAllOperationsAreFinished();
    done = true;
    pruner.join();
    const auto last = stored();
    // One mode if the last list was pruned before its write, two if after. "kept" comes last
    // either way, since pruning keeps the order.
    EXPECT_TRUE(last.size() == 1 || last.size() == 2);
    EXPECT_EQ(last.back().maintenanceId, "kept");
}

// Readers share a lock that prefers waiting writers and may not be taken
// twice by one thread: every reading operation runs here beside a writer
// that keeps replacing and pruning, so a read nested in another would hang.
TEST_F(MaintenanceModeStorageTest, EveryReaderRunsBesideReplacementsAndPruning) {
    constexpr int kReaders = 4;
    std::atomic<bool> done = false;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const auto id = storage->getApplicationMaintenanceId();
                // The writer alternates between one mode and none, so a reader may find no id but
                // never a different one.
                EXPECT_TRUE(!id || *id == "learn");
                const auto collection = storage->getMaintenanceModeCollection();
                EXPECT_LE(collection->maintenanceModes.size(), 1u);
                (void)storage->getMaintenanceMode(Type::learning);
                (void)storage->getMaintenanceModeFlags();
                (void)storage->getStorageMaintenanceId();
                (void)storage->hasExpiredMaintenanceModes();
                (void)storage->hasActiveMaintenanceModes();
            }
        });
    }
    // The pruning drops nothing, as "learn" is still running, but it takes the lock alone and
    // recomputes the flags between two replacements.
    for (int round = 0; round < 200; ++round) {
        set({mode("learn", Type::learning)});
        storage->removeExpiredMaintenanceModes();
        set({});
    }
    done = true;
    for (auto& reader : readers) reader.join();
    queue->waitUntilAllOperationsAreFinished();
    // The last round ends by setting an empty list, so nothing may remain in the store.
    EXPECT_TRUE(stored().empty());
}

TEST_F(MaintenanceModeStorageTest, AReplaceThatFailsKeepsThePreviousModes) {
    const std::vector<MaintenanceMode> previous = {mode("old", Type::learning, "a", "b", {"u"})};
    set(previous);
    // Also makes sure the first write is done before the trigger exists.
    ASSERT_EQ(stored(), previous);
    // A second connection to the same file adds a trigger that refuses one user name. "fine" comes
    // before "refused" in the new mode, so the write fails partway, after it has begun to replace
    // the old rows.
    QMSQLiteDatabase(directory / "store.db", {QMSQLiteOpenFlagType::readWrite})
        .exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON \"MaintenanceUserItem\" WHEN NEW.\"user\" = 'refused' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    set({mode("new", Type::lockdown, "a", "b", {"fine", "refused"})});
    EXPECT_EQ(stored(), previous);
    // Memory took the new mode before the write ran, and the failed write does not take it back.
    EXPECT_EQ(storage->getMaintenanceMode(Type::lockdown)->maintenanceId, "new");
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{
                  "Maintenance Modes Storage: Error appending new item: Error executing query. refused"});
}

}  // namespace
}  // namespace qm
