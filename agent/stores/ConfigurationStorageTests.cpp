/*
 * Checks the admin-users setting on SQLite files in a temporary directory: first the storage's
 * round trips and failures, then how ConfigurationDB fills its memory from a store. States that
 * the storage would not produce itself, such as NULL names, a refusing trigger, a held write lock
 * or a dropped table, are set up through a separate raw connection. Failures that are logged and
 * not thrown are checked through a recording logger installed for each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "agent/stores/ConfigurationDB.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using Names = std::vector<std::string>;

class ConfigurationStorageTest : public ::testing::Test {
  protected:
    // The connection is a temporary that ends with the statement, so it does not stay open beside
    // the container's own.
    void rawExec(const std::string& sql) {
        QMSQLiteDatabase(directory / "store.db", {QMSQLiteOpenFlagType::readWrite}).exec(sql);
    }

    test::TemporaryDirectory directory;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMPersistentContainer> container = QMPersistentContainer::load(
        *QMStoreModel::named(configurationModelName), directory / "store.db", false);
    ConfigurationStorage storage{container, std::make_shared<QMStoreOperationQueue>()};
};

TEST_F(ConfigurationStorageTest, SavedSettingsReadBackAsSaved) {
    // Nothing has been saved yet, and a missing record reads as off with no names.
    EXPECT_EQ(storage.fetchAdminUsers(), std::make_pair(false, Names{}));
    // Each case is saved over the one before, so the count of 1 below shows a replace and not an
    // added row. The third is stored as ",x," and splits into the same three pieces.
    const std::pair<bool, Names> cases[] = {
        {true, {"a", "b"}},
        {true, {}},
        {false, {"", "x", ""}},
        {false, {"solo"}},
    };
    for (const auto& [isEnabled, names] : cases) {
        storage.saveAdminUsers(isEnabled, names);
        EXPECT_EQ(storage.fetchAdminUsers(), std::make_pair(isEnabled, names));
        EXPECT_EQ(
            storage.withViewContext([](QMStoreContext& context) { return context.count("AdminUsersItem"); }),
            1);
    }
    // The names are joined with "," and split at every ",".
    storage.saveAdminUsers(true, {"a,b"});
    EXPECT_EQ(logger->messages("debug").back(),
              "Configuration Storage: Configuration admin users storage updated");
    EXPECT_EQ(storage.fetchAdminUsers(), std::make_pair(true, Names{"a", "b"}));
}

TEST_F(ConfigurationStorageTest, StoredUsernamesAbsentOrEmptyReadAsNoNames) {
    // Written as SQL literals because saveAdminUsers stores text and so never NULL. In the last
    // one the comma is at index 0, which makes the first name empty.
    const std::pair<const char*, Names> cases[] = {
        {"NULL", {}}, {"''", {}}, {"'a,b'", {"a", "b"}}, {"',a'", {"", "a"}}};
    for (const auto& [stored, names] : cases) {
        // The earlier row has to go first, since the fetch reads just the row with the lowest pk.
        rawExec(
            "DELETE FROM \"AdminUsersItem\"; INSERT INTO \"AdminUsersItem\" (\"isEnabled\", \"usernames\") "
            "VALUES (1, " +
            std::string(stored) + ")");
        EXPECT_EQ(storage.fetchAdminUsers(), std::make_pair(true, names)) << stored;
    }
}

TEST_F(ConfigurationStorageTest, AReplaceThatFailsMidwayKeepsThePreviousRecord) {
    storage.saveAdminUsers(true, {"kept"});
    // The trigger fires on the insert, when the old record is already deleted in the same
    // transaction. Reading "kept" afterwards thus shows that the delete was rolled back.
    rawExec(
        "CREATE TRIGGER refuse BEFORE INSERT ON \"AdminUsersItem\" WHEN NEW.\"usernames\" = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    storage.saveAdminUsers(false, {"refused"});
    EXPECT_EQ(storage.fetchAdminUsers(), std::make_pair(true, Names{"kept"}));
    EXPECT_EQ(
        logger->messages("error"),
        Names{"Configuration Storage: Error appending admin users storage. Error executing query. refused."});
}

TEST_F(ConfigurationStorageTest, ASaveThatCannotStartItsTransactionIsLoggedNotThrown) {
    storage.saveAdminUsers(true, {"kept"});
    // The view connection gives up at once on a locked store, and another
    // connection (the other process) holds the write lock.
    storage.performOnViewContext([](QMStoreContext& context) { context.execute("PRAGMA busy_timeout = 0"); });
    QMSQLiteDatabase other(directory / "store.db", {QMSQLiteOpenFlagType::readWrite});
    // IMMEDIATE takes the write lock right away and not at a first write, so the save is refused
    // as soon as it tries to start its own transaction.
    other.exec("BEGIN IMMEDIATE");
    EXPECT_NO_THROW(storage.saveAdminUsers(false, {"lost"}));
    other.exec("ROLLBACK");
    EXPECT_EQ(storage.fetchAdminUsers(), std::make_pair(true, Names{"kept"}));
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 1u);
    // The save failed before its insert, hence the removing message. rfind with position 0 can
    // match only at the start, which makes this a prefix test.
    EXPECT_EQ(errors[0].rfind("Configuration Storage: Error removing all admin users item. ", 0), 0u)
        << errors[0];
}

class ConfigurationDBTest : public ::testing::Test {
  protected:
    // Chains the load to storeLoaded and waits for the outcome. The promise is set by the
    // completion, which storeLoaded calls after loading the setting, so the memory is already
    // filled when this returns.
    bool loadAndFinish(ConfigurationDB& database, const std::string& url) {
        std::promise<bool> finished;
        database.loadStore("ConfigurationPersistence", url, false, [&](bool success) {
            database.storeLoaded(success, [&](bool outcome) { finished.set_value(outcome); });
        });
        auto future = finished.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    test::TemporaryDirectory directory;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
};

TEST_F(ConfigurationDBTest, ALoadedStoreFillsTheSettingAndAFailedOneLeavesItOff) {
    {
        // The inner scope ends this database before the next one loads the same file, so the
        // setting checked below has to come from the disk.
        ConfigurationDB first;
        ASSERT_TRUE(loadAndFinish(first, directory / "store.db"));
        first.configurationStorage()->saveAdminUsers(true, {"admin", "root"});
    }
    ConfigurationDB database;
    ASSERT_TRUE(loadAndFinish(database, directory / "store.db"));
    EXPECT_EQ(database.configurationInternalStorage().adminUsersExclusion.wrappedValue(),
              (ConfigurationAdminUsers{true, {"admin", "root"}}));

    ConfigurationDB failed;
    // A file of 4096 "x" bytes lacks the SQLite header, so loading it fails. The temporary stream
    // is flushed and closed at the end of the statement, before the load reads the file.
    std::ofstream(directory / "garbage.db") << std::string(4096, 'x');
    EXPECT_FALSE(loadAndFinish(failed, directory / "garbage.db"));
    EXPECT_FALSE(failed.configurationStorage());
    EXPECT_EQ(failed.configurationInternalStorage().adminUsersExclusion.wrappedValue(),
              ConfigurationAdminUsers{});
}

TEST_F(ConfigurationDBTest, AFailedFetchIsLoggedAndKeepsTheSettingInMemory) {
    ConfigurationDB database;
    ASSERT_TRUE(loadAndFinish(database, directory / "store.db"));
    // Differs both from the empty store and from a default value, so a failed fetch that overwrote
    // memory would show.
    database.configurationInternalStorage().adminUsersExclusion = ConfigurationAdminUsers{true, {"mem"}};
    // The storage object stays in place, so loadAdminUsersExclusion gets past its null check and
    // its SELECT is what fails.
    QMSQLiteDatabase(directory / "store.db", {QMSQLiteOpenFlagType::readWrite})
        .exec("DROP TABLE \"AdminUsersItem\"");

    database.loadAdminUsersExclusion();
    EXPECT_EQ(database.configurationInternalStorage().adminUsersExclusion.wrappedValue(),
              (ConfigurationAdminUsers{true, {"mem"}}));
    EXPECT_EQ(
        logger->messages("error"),
        std::vector<std::string>{"Configurations Storage: Cannot fetch Admin Users Exclusion from database. "
                                 "Error executing query. no such table: AdminUsersItem"});
}

}  // namespace
}  // namespace qm
