/*
 * Exercises the store engine end to end against real files in a temporary directory. Writes go
 * through CoreDataBaseStorage or straight through the container, and the results are read back
 * through a view context or a reopened container. The cases cover write order, rollback, isolation
 * of reads, refused files, migration, cascading deletes and cache release. Queued bodies often
 * capture locals by reference, so a test has to wait for the queue before it reads those locals or
 * lets them go.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "shared/sqlite/QMSQLiteDatabase.h"
#include "shared/stores/CoreDataBaseStorage.h"
#include "shared/stores/QMStoreError.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

constexpr auto insertExclusion = "INSERT INTO \"ExclusionItem\" (\"path\", \"type\") VALUES (?, ?)";

// Serves both as the body given to withViewContext and as a plain call inside a write, so the same
// query shows what either context sees. A NULL path becomes "<null>", which keeps the row visible
// in a comparison.
std::vector<std::string> exclusionPaths(QMStoreContext& context) {
    std::vector<std::string> paths;
    context.query("SELECT \"path\" FROM \"ExclusionItem\" ORDER BY \"pk\"",
                  [&](const QMStoreRow& row) { paths.push_back(row.text(0).value_or("<null>")); });
    return paths;
}

// Calling open twice in one test reaches the same store.db, which is how reopening is tested.
// Members are destroyed in reverse order, so the queue goes before the directory that holds the
// files.
class StoreEngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<QMPersistentContainer> open(std::string_view modelName = policyModelName,
                                                bool readOnly = false) {
        // The model pointer is dereferenced unchecked, so modelName has to be one that
        // QMStoreModel knows.
        return QMPersistentContainer::load(*QMStoreModel::named(modelName), directory / "store.db", readOnly);
    }

    test::TemporaryDirectory directory;
    std::shared_ptr<QMStoreOperationQueue> queue = std::make_shared<QMStoreOperationQueue>();
};

TEST_F(StoreEngineTest, WritesQueuedByTwoStoragesRunOneAtATimeInSubmissionOrder) {
    const auto container = open();
    const CoreDataBaseStorage first(container, queue), second(container, queue);
    // The two storages alternate: /p0 goes through first, /p1 through second, /p2 through first
    // again. Reading /p0 to /p19 back in "pk" order therefore shows that the shared queue sets the
    // order across storages.
    for (int index = 0; index < 20; ++index) {
        const CoreDataBaseStorage& storage = index % 2 == 0 ? first : second;
        // The index is captured by value because the loop has moved on by the time the operation
        // runs.
        storage.enqueueWrite([index](QMStoreContext& context) {
            context.execute(insertExclusion, {"/p" + std::to_string(index), index});
            context.save();
        });
    }
    queue->waitUntilAllOperationsAreFinished();

    std::vector<std::string> expected;
    for (int index = 0; index < 20; ++index) expected.push_back("/p" + std::to_string(index));
    EXPECT_EQ(first.withViewContext(exclusionPaths), expected);
}

// The agent's stop on a signal closes every store it never releases: the
// write-ahead log is folded back into the file and its companions go, and
// a late write is refused instead of reopening nothing.
TEST_F(StoreEngineTest, ClosingEveryOpenStoreFoldsItsLogBackAndRefusesLaterReadsAndWrites) {
    const auto container = open();
    container->write([](QMStoreContext& context) {
        context.execute(insertExclusion, {"/kept", 1});
        context.save();
    });
    // Without this check, the absence of the log after closing would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(directory / "store.db-wal"));

    QMPersistentContainer::closeAll();
    EXPECT_FALSE(std::filesystem::exists(directory / "store.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(directory / "store.db-shm"));
    EXPECT_THROW(container->read([](QMStoreContext&) {}), QMStoreError);
    EXPECT_THROW(container->write([](QMStoreContext&) {}), QMStoreError);
    // Releasing memory on a closed container has to be harmless; an exception here would fail the
    // test.
    container->releaseMemory();

    // Closing all stores does not bar a new load of the same path. As the log file is already
    // gone, /kept must come from store.db itself.
    const auto reopened = open();
    EXPECT_EQ(CoreDataBaseStorage(reopened, queue).withViewContext(exclusionPaths),
              std::vector<std::string>{"/kept"});
}

TEST_F(StoreEngineTest, AFailedReplaceKeepsTheOldRowsAndTheNextWriteRuns) {
    const auto container = open();
    const CoreDataBaseStorage storage(container, queue);
    // Committed synchronously, so /old is in place before the first replace is queued.
    storage.performOnBackgroundContext([](QMStoreContext& context) {
        context.execute(insertExclusion, {"/old", 1});
        context.save();
    });

    struct Case {
        const char* name;
        std::vector<std::string_view> entities;
        bool insertFails;
        QMStoreReplaceFailure::Step step;
    };
    // In the first case a valid entity precedes the unknown one, so rows already removed from it
    // have to come back. The second case gets past the removal and fails while inserting.
    const std::vector<Case> cases{
        {"delete of an unknown entity",
         {"ExclusionItem", "NoSuchItem"},
         false,
         QMStoreReplaceFailure::Step::removing},
        {"insert breaking a constraint", {"ExclusionItem"}, true, QMStoreReplaceFailure::Step::appending},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::optional<QMStoreReplaceFailure> failure;
        // Capturing by reference is sound because the wait below ends both operations before
        // failure and testCase go out of scope.
        storage.enqueueWrite([&](QMStoreContext& context) {
            auto insert = [&](QMStoreContext& write) {
                // This insert succeeds before the failing one, so /new would show up in the final
                // read if the replace kept partial work.
                write.execute(insertExclusion, {"/new", 1});
                // "id" of a rule location may never be absent.
                if (testCase.insertFails)
                    write.execute("INSERT INTO \"NetworkAccessRuleLocationItem\" (\"id\") VALUES (?)",
                                  {nullptr});
            };
            // Handles one or two names. An empty list would be indexed out of range, and a third
            // name would be ignored.
            if (testCase.entities.size() == 1)
                failure = context.replaceAll({testCase.entities[0]}, insert);
            else
                failure = context.replaceAll({testCase.entities[0], testCase.entities[1]}, insert);
        });
        // Queued before the outcome of the replace is known, so it shows that a failed operation
        // does not stop the queue.
        storage.enqueueWrite([](QMStoreContext& context) {
            context.execute(insertExclusion, {"/next", 1});
            context.save();
        });
        queue->waitUntilAllOperationsAreFinished();

        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->step, testCase.step);
        EXPECT_EQ(storage.withViewContext(exclusionPaths), (std::vector<std::string>{"/old", "/next"}));
        // Removes /next so that the second case also starts with /old alone; otherwise its
        // expected list would not match.
        storage.performOnBackgroundContext([](QMStoreContext& context) {
            context.execute("DELETE FROM \"ExclusionItem\" WHERE \"path\" = ?", {"/next"});
            context.save();
        });
    }
}

TEST_F(StoreEngineTest, AWriteThatIsNotSavedLeavesNothingBehind) {
    const auto container = open();
    const CoreDataBaseStorage storage(container, queue);
    // The body returns normally without calling save, so the insert has to be dropped even though
    // nothing failed.
    storage.performOnBackgroundContext([](QMStoreContext& context) {
        context.execute(insertExclusion, {"/unsaved", 1});
    });
    EXPECT_TRUE(storage.withViewContext(exclusionPaths).empty());
}

TEST_F(StoreEngineTest, AReadDuringAQueuedWriteSeesTheOldStateAndTheWriteSeesItsOwnInserts) {
    const auto container = open();
    const CoreDataBaseStorage storage(container, queue);
    std::mutex mutex;
    std::condition_variable changed;
    bool inserted = false, released = false;
    std::vector<std::string> seenInsideTheWrite;

    // The write parks between its insert and its save until the test sets released, which leaves a
    // known window with an uncommitted row.
    storage.enqueueWrite([&](QMStoreContext& context) {
        context.execute(insertExclusion, {"/a", 1});
        seenInsideTheWrite = exclusionPaths(context);
        std::unique_lock lock(mutex);
        inserted = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread see inserted and later set
        // released. The predicate also covers a wake-up without a signal.
        changed.wait(lock, [&] { return released; });
        lock.unlock();
        context.save();
    });
    {
        std::unique_lock lock(mutex);
        // The time limit turns a write that never starts into a failed assertion instead of a
        // hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inserted; }));
    }
    // The write is still parked here, so this read must return without waiting for it and must not
    // see /a.
    EXPECT_TRUE(storage.withViewContext(exclusionPaths).empty());
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    queue->waitUntilAllOperationsAreFinished();

    // Read without the mutex, since the wait on the queue has already ended the operation that
    // filled it.
    EXPECT_EQ(seenInsideTheWrite, std::vector<std::string>{"/a"});
    EXPECT_EQ(storage.withViewContext(exclusionPaths), std::vector<std::string>{"/a"});
}

TEST_F(StoreEngineTest, AReopenedStoreReturnsWhatWasWritten) {
    struct Case {
        std::string_view model;
        std::string insert;
        std::string select;
    };
    const std::vector<Case> cases{
        {policyModelName, "INSERT INTO \"OptionsItem\" (\"debug\") VALUES (?)",
         "SELECT \"debug\" FROM \"OptionsItem\""},
        {baselineModelName, "INSERT INTO \"CertificateItem\" (\"isValid\") VALUES (?)",
         "SELECT \"isValid\" FROM \"CertificateItem\""},
        {configurationModelName, "INSERT INTO \"AdminUsersItem\" (\"isEnabled\") VALUES (?)",
         "SELECT \"isEnabled\" FROM \"AdminUsersItem\""},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.model);
        const test::TemporaryDirectory folder;
        const QMStoreModel& model = *QMStoreModel::named(testCase.model);
        {
            const auto container = QMPersistentContainer::load(model, folder / "store.db", false);
            container->write([&](QMStoreContext& context) {
                context.execute(testCase.insert, {true});
                context.save();
            });
        }
        // The same file is opened first for writing and then read-only; both must return the
        // single stored true.
        for (const bool readOnly : {false, true}) {
            const auto reopened = QMPersistentContainer::load(model, folder / "store.db", readOnly);
            std::vector<bool> values;
            reopened->read([&](QMStoreContext& context) {
                context.query(testCase.select,
                              [&](const QMStoreRow& row) { values.push_back(row.boolean(0)); });
            });
            EXPECT_EQ(values, std::vector<bool>{true});
        }
    }
}

TEST_F(StoreEngineTest, AReadOnlyStoreRefusesWrites) {
    // Creates the file and lets the container go at once. A read-only load needs an existing
    // store, as the missing file case further down shows.
    open();
    const auto readOnly = open(policyModelName, true);
    const CoreDataBaseStorage storage(readOnly, queue);
    std::optional<std::string> failure;
    storage.performOnBackgroundContext([&](QMStoreContext& context) {
        // The refusal may come from execute or from save, and either one satisfies the test.
        // Catching it inside the body keeps it from passing through performOnBackgroundContext.
        try {
            context.execute(insertExclusion, {"/a", 1});
            context.save();
        } catch (const QMStoreError& error) {
            failure = error.what();
        }
    });
    EXPECT_TRUE(failure.has_value());
    EXPECT_TRUE(storage.withViewContext(exclusionPaths).empty());
}

TEST_F(StoreEngineTest, FilesThatAreNotStoresOfTheModelFailToLoad) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        bool readOnly;
    };
    const std::vector<Case> cases{
        {"bytes that are no database",
         [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); }, false},
        {"a database of other tables",
         [](const std::string& path) {
             // The temporary database is destroyed at the end of this statement, so the file is
             // closed before load examines it.
             QMSQLiteDatabase(path, {QMSQLiteOpenFlagType::readWrite, QMSQLiteOpenFlagType::create})
                 .exec("CREATE TABLE other(a)");
         },
         false},
        {"a store of another model",
         [](const std::string& path) {
             QMPersistentContainer::load(*QMStoreModel::named(baselineModelName), path, false);
         },
         false},
        {"a store of a later schema version",
         [](const std::string& path) {
             // Makes a valid store first, then raises its user_version one above the model's: a
             // model at version 2 would meet a file marked 3. That number is then the sole
             // difference from a loadable store.
             QMPersistentContainer::load(*QMStoreModel::named(policyModelName), path, false);
             QMSQLiteDatabase(path, {QMSQLiteOpenFlagType::readWrite})
                 .pragma("user_version = " +
                         std::to_string(QMStoreModel::named(policyModelName)->version + 1));
         },
         false},
        {"a missing file opened read-only", [](const std::string&) {}, true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const test::TemporaryDirectory folder;
        testCase.make(folder / "store.db");
        EXPECT_THROW(QMPersistentContainer::load(*QMStoreModel::named(policyModelName), folder / "store.db",
                                                 testCase.readOnly),
                     QMStoreError);
    }
}

// The query plan is what gets checked, so the test needs neither a large table nor a timing.
TEST_F(StoreEngineTest, DeletingOneApplicationFileScansTheWholeFileTableNoMore) {
    // The incremental update deletes files one at a time by this key; a store
    // made before the key had its index gains it when it is opened.
    const QMStoreModel& model = *QMStoreModel::named(policyModelName);
    const struct {
        const char* name;
        bool madeByTheFirstVersion;
    } cases[] = {{"a new store", false}, {"a store of the first version", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TemporaryDirectory folder;
        const std::string path = folder / "store.db";
        if (c.madeByTheFirstVersion) {
            // A copy of the model cut back to version 1, without steps or indexes, produces a file
            // that lacks the index. The shared model itself stays unchanged.
            QMStoreModel first = model;
            first.version = 1;
            first.steps.clear();
            first.indexes.clear();
            // The container is a temporary and is gone after this statement, so the old store is
            // closed before the full model opens it. The row gives the upgrade something to
            // preserve.
            QMPersistentContainer::load(first, path, false)->write([](QMStoreContext& context) {
                context.execute(
                    R"(INSERT INTO "ApplicationFileItem" ("applicationId", "apiSource", "applicationFileId") )"
                    R"(VALUES ('a', 'apps', 7))");
                context.save();
            });
        }
        const auto container = QMPersistentContainer::load(model, path, false);
        const CoreDataBaseStorage storage(container, queue);
        storage.withViewContext([&](QMStoreContext& context) {
            std::string plan;
            // EXPLAIN QUERY PLAN describes the DELETE without running it, so it can go through a
            // read and the row count below is unaffected. Column 3 holds the readable text of a
            // plan step.
            context.query(
                R"(EXPLAIN QUERY PLAN DELETE FROM "ApplicationFileItem" WHERE "applicationId" = 'a' )"
                R"(AND "apiSource" = 'apps' AND "applicationFileId" = 7)",
                [&](const QMStoreRow& row) { plan += row.text(3).value_or("") + "\n"; });
            EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
            std::int64_t version = 0, rows = 0;
            context.query("PRAGMA user_version", [&](const QMStoreRow& row) { version = row.integer(0); });
            context.query(R"(SELECT count(*) FROM "ApplicationFileItem")",
                          [&](const QMStoreRow& row) { rows = row.integer(0); });
            // The upgraded file must carry the current version and still hold its one row; the new
            // store starts with none.
            EXPECT_EQ(version, model.version);
            EXPECT_EQ(rows, c.madeByTheFirstVersion ? 1 : 0);
        });
    }
}

TEST_F(StoreEngineTest, DeletingParentsDeletesTheChildrenOfTheirToManyLinks) {
    const auto container = open();
    container->write([](QMStoreContext& context) {
        // insert returns the new row's "pk", which the child rows then store as their link.
        const auto storagePolicy =
            context.insert("INSERT INTO \"StoragePolicyItem\" (\"index\") VALUES (?)", {0});
        context.execute("INSERT INTO \"UserItem\" (\"user\", \"storagePolicy\") VALUES (?, ?)",
                        {"u", storagePolicy});
        context.execute("INSERT INTO \"DeviceTypeItem\" (\"type\", \"storagePolicy\") VALUES (?, ?)",
                        {"usb", storagePolicy});
        const auto pinfolding = context.insert("INSERT INTO \"PinfoldingPolicyItem\" DEFAULT VALUES");
        context.execute(
            "INSERT INTO \"PinfoldingFilePolicyItem\" (\"path\", \"pinfoldingPolicy\") VALUES (?, ?)",
            {"/f", pinfolding});
        // Here the link points the other way: the application policy row holds the key of the
        // pinfolding policy, which must still be deleted along with it.
        const auto policy = context.insert(
            "INSERT INTO \"ApplicationPolicyItem\" (\"pinfoldingPolicy\") VALUES (?)", {pinfolding});
        context.execute("INSERT INTO \"ScheduleItem\" (\"day\", \"applicationPolicy\") VALUES (?, ?)",
                        {1, policy});
        context.save();
    });
    container->write([](QMStoreContext& context) {
        // An empty optional means success. The body never calls save, so replaceAll has to commit
        // by itself for the read below to find the rows gone.
        EXPECT_FALSE(
            context.replaceAll({"StoragePolicyItem", "ApplicationPolicyItem"}, [](QMStoreContext&) {}));
    });
    container->read([](QMStoreContext& context) {
        // None of these entities was named in the replace, so their rows can have gone only
        // through their links to the deleted ones.
        for (const char* entity : {"UserItem", "DeviceTypeItem", "PinfoldingPolicyItem",
                                   "PinfoldingFilePolicyItem", "ScheduleItem"})
            EXPECT_EQ(context.count(entity), 0) << entity;
    });
}

TEST_F(StoreEngineTest, WithViewContextPassesTheBodysErrorOut) {
    const CoreDataBaseStorage storage(open(), queue);
    EXPECT_THROW(storage.withViewContext([](QMStoreContext& context) { return context.count("NoSuchItem"); }),
                 QMStoreError);
    // An exception foreign to the store must arrive with its own type, not turned into a
    // QMStoreError. The explicit int makes this a body with a result, although it only throws.
    EXPECT_THROW(storage.withViewContext([](QMStoreContext&) -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
    // The same storage must still be readable after two bodies have thrown.
    EXPECT_EQ(storage.withViewContext([](QMStoreContext& context) { return context.count("ExclusionItem"); }),
              0);
}

// The start-up fetch reads whole tables once; what SQLite cached for that
// read stayed resident for the life of the agent.
TEST_F(StoreEngineTest, ThePageCacheOfALargeReadIsGivenBackAndTheRowsStayReadable) {
    const auto container = open();
    // The padding brings a path to about 218 characters, so 5,000 rows come to a little over 1 MB.
    const std::string padding(200, 'p');
    container->write([&](QMStoreContext& context) {
        for (int row = 0; row < 5'000; ++row)
            context.execute(insertExclusion, {"/Volumes/Data/" + std::to_string(row) + padding, 1});
        context.save();
    });
    const auto readAll = [&] {
        return container->read([](QMStoreContext& context) { return exclusionPaths(context).size(); });
    };
    // This first read fills the page cache, so it has to come before the measurement.
    ASSERT_EQ(readAll(), 5'000u);
    // SQLite counts memory for the whole process, so the test compares two readings instead of
    // expecting a fixed figure.
    const sqlite3_int64 cached = sqlite3_memory_used();

    container->releaseMemory();

    // About 1 MB of table was read; most of its pages must go.
    EXPECT_LT(sqlite3_memory_used(), cached - 512 * 1024);
    // With the cached pages released, the rows have to be loaded again over the same container.
    EXPECT_EQ(readAll(), 5'000u);
}

}  // namespace
}  // namespace qm
