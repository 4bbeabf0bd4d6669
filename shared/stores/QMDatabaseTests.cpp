#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMDatabase.h"
#include "shared/stores/QMStoreLocations.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class QMDatabaseTest : public ::testing::Test {
  protected:
    // Loads and waits for the completion, which must come from another thread.
    bool load(QMDatabase& database, const std::string& name, const std::string& url, bool readOnly = false) {
        std::promise<std::pair<bool, std::thread::id>> outcome;
        database.loadStore(name, url, readOnly, [&](bool success) {
            outcome.set_value({success, std::this_thread::get_id()});
        });
        auto future = outcome.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto [success, thread] = future.get();
        EXPECT_NE(thread, std::this_thread::get_id());
        return success;
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
};

TEST_F(QMDatabaseTest, StoreFilesLieInTheProductFolderUnderTheSystemRoot) {
    const std::string folder = root.path().string() + "/Library/Application Support/Quillmark/";
    EXPECT_EQ(policyStoreURL(), folder + "QuillmarkStorage.db");
    EXPECT_EQ(baselineStoreURL(), folder + "CacheStorage.db");
    EXPECT_EQ(configurationStoreURL(), folder + "ConfigurationStorage.db");
    EXPECT_EQ(elevationConfigurationStoreURL(), folder + "ElevationConfigurationStorage.db");
}

TEST_F(QMDatabaseTest, TheFirstLoadCreatesTheProductFolderAndLogsTheLocation) {
    QMDatabase database;
    EXPECT_FALSE(database.persistentContainer());
    ASSERT_TRUE(load(database, "BlockedFilePersistence", policyStoreURL()));

    struct stat folder {};
    ASSERT_EQ(::stat(storeFolderPath().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    ASSERT_TRUE(database.persistentContainer());
    EXPECT_EQ(database.persistentContainer()->path(), policyStoreURL());
    EXPECT_EQ(logger->messages("debug"),
              (std::vector<std::string>{
                  "Storage Manager: Initializing storage BlockedFilePersistence...",
                  "Storage Manager: Loading BlockedFilePersistence store...",
                  "Storage Manager: BlockedFilePersistence storage location " + policyStoreURL()}));
    EXPECT_TRUE(logger->messages("error").empty());
}

// The stores were readable by everybody: the policies, the administrators
// and the users of maintenance modes. A store is root's alone whatever the
// umask, and one an earlier release left open, with a log of its last run
// beside it, is taken back when it is loaded.
TEST_F(QMDatabaseTest, AStoreIsReadableByItsOwnerAloneNewOrLeftOpenByAnEarlierRelease) {
    const mode_t previous = ::umask(0);
    const auto modeOf = [](const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    {
        QMDatabase fresh;
        ASSERT_TRUE(load(fresh, "BlockedFilePersistence", policyStoreURL()));
        EXPECT_EQ(modeOf(policyStoreURL()), 0600u);
        EXPECT_EQ(modeOf(policyStoreURL() + "-wal"), 0600u);
        fresh.persistentContainer()->close();
    }
    QMDatabase earlier;
    ASSERT_TRUE(load(earlier, "ConfigurationPersistence", configurationStoreURL()));
    earlier.persistentContainer()->close();
    // Not empty: SQLite gives an empty companion it opens the file's mode itself.
    for (const char* suffix : {"-wal", "-shm"})
        std::ofstream(configurationStoreURL() + suffix) << std::string(4096, '\0');
    const std::string files[] = {configurationStoreURL(), configurationStoreURL() + "-wal",
                                 configurationStoreURL() + "-shm"};
    for (const auto& path : files) EXPECT_EQ(::chmod(path.c_str(), 0644), 0) << path;
    QMDatabase again;
    ASSERT_TRUE(load(again, "ConfigurationPersistence", configurationStoreURL()));
    for (const auto& path : files) EXPECT_EQ(modeOf(path), 0600u) << path;
    ::umask(previous);
}

// A link planted under a store's name is not followed to make or change another file.
TEST_F(QMDatabaseTest, AStoreNameThatIsALinkFailsToLoadAndLeavesItsTargetAlone) {
    fs::create_directories(storeFolderPath());
    const std::string target = (root.path() / "elsewhere.db").string();
    std::ofstream(target) << "";
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, policyStoreURL());
    QMDatabase database;
    EXPECT_FALSE(load(database, "BlockedFilePersistence", policyStoreURL()));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_size, 0);
}

TEST_F(QMDatabaseTest, AFailedLoadLogsTheReasonAndKeepsThePreviousContainer) {
    QMDatabase database;
    ASSERT_TRUE(load(database, "ConfigurationPersistence", configurationStoreURL()));
    const auto loaded = database.persistentContainer();

    std::ofstream(storeFolderPath() + "Broken.db") << std::string(4096, 'x');
    struct Case {
        std::string name;
        std::string url;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"NoSuchPersistence", configurationStoreURL(), "No model named NoSuchPersistence"},
        {"ConfigurationPersistence", storeFolderPath() + "Broken.db",
         "Error executing query. file is not a database"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_FALSE(load(database, testCase.name, testCase.url));
        EXPECT_EQ(logger->messages("error").back(),
                  "Storage Manager: Error creating storage. " + testCase.reason);
        EXPECT_EQ(database.persistentContainer(), loaded);
    }
}

// An agent that restarted in its process read its stores while a write it
// had queued before the stop was still waiting on the store's queue: it came
// back with the products it had before that write and, with its server out of
// reach, never enforced. A load completes once what was queued before it has run.
TEST_F(QMDatabaseTest, AStoreLoadedAgainCompletesAfterTheWritesQueuedBeforeIt) {
    QMDatabase database;
    ASSERT_TRUE(load(database, "BlockedFilePersistence", policyStoreURL()));
    logger->clear();
    std::promise<void> release;
    database.persistentContainerQueue()->addOperation([held = release.get_future().share()] { held.wait(); });
    std::atomic<bool> written{false};
    database.persistentContainerQueue()->addOperation([&written] { written = true; });

    std::promise<bool> writtenWhenCompleted;
    database.loadStore("BlockedFilePersistence", policyStoreURL(), false,
                       [&](bool) { writtenWhenCompleted.set_value(written.load()); });
    ASSERT_TRUE(logger->waitFor(
        "debug", "Storage Manager: BlockedFilePersistence storage location " + policyStoreURL()));
    release.set_value();
    auto outcome = writtenWhenCompleted.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
}

TEST_F(QMDatabaseTest, ReadOnlyLoadCreatesNothing) {
    QMDatabase database;
    EXPECT_FALSE(load(database, "BlockedFilePersistence", policyStoreURL(), true));
    EXPECT_FALSE(std::filesystem::exists(storeFolderPath()));
    EXPECT_FALSE(database.persistentContainer());
}

}  // namespace
}  // namespace qm
