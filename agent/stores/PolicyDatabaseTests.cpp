/*
 * Runs the policy database against a real store file in a temporary directory. A test usually
 * loads the store, lets initializeStorages build the storages, changes data through them, waits
 * for the write queue and initializes again, so that what it then sees was read from the file.
 * Other tests cover a database without a container, a table that is gone and insertions refused by
 * a trigger.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agent/reporting/testing/ReportingFixtures.h"
#include "agent/stores/PolicyDatabase.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

// The members' order matters: they are built from top to bottom and destroyed in reverse. The
// database therefore goes first, while its settings, the scoped logger and the directory with the
// store file still exist.
class PolicyDatabaseTest : public ::testing::Test {
  protected:
    // Turns the callback of loadStore into a wait of at most 30 seconds, so a test can use the
    // container on the next line. The wait is checked before get(), which would otherwise block
    // without limit.
    void load() {
        std::promise<bool> loaded;
        database.loadStore("BlockedFilePersistence", path, false,
                           [&](bool success) { loaded.set_value(success); });
        auto future = loaded.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(future.get());
    }

    // Needs a loaded store. One wait covers the writes of every storage, because
    // initializeStorages hands them all the same queue.
    void waitForWrites() { database.persistentContainerQueue()->waitUntilAllOperationsAreFinished(); }
    // Picks the messages that fetches log, in order, and leaves out other debug output.
    std::vector<std::string> fetchLines() const {
        std::vector<std::string> lines;
        for (auto& line : logger->messages("debug"))
            if (line.find(": Fetching ") != std::string::npos) lines.push_back(std::move(line));
        return lines;
    }

    test::TemporarySystemRoot root;
    test::TemporaryDirectory directory;
    const std::string path = directory / "QuillmarkStorage.db";
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<AgentGlobalSettings> settings =
        std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
    PolicyDatabase database{settings};
};

// The id also makes the path, so id 7 gives "/p7" and files stay distinct. The application id is a
// parameter because a trigger below refuses rows by it.
QMApplicationFile applicationFile(std::int64_t id, std::string applicationId = "app") {
    return QMApplicationFile(id, "apps", "/p" + std::to_string(id), "", QMCertificateData(), "",
                             std::move(applicationId), "", 0, 0, QMTransactionType::add, 0);
}

// Flattens each version into one text, such as "app=3", so that a whole list is compared at once
// and in order.
std::vector<std::string> versionTexts(const std::vector<QMApplicationVersion>& versions) {
    std::vector<std::string> texts;
    for (const auto& version : versions)
        texts.push_back(version.applicationId() + "=" + version.applicationFileId());
    return texts;
}

std::vector<std::int64_t> fileIds(const std::vector<QMApplicationFile>& files) {
    std::vector<std::int64_t> ids;
    for (const auto& file : files) ids.push_back(file.applicationFileId());
    return ids;
}

TEST_F(PolicyDatabaseTest, WithoutAContainerNothingIsBuiltOrReturned) {
    EXPECT_FALSE(database.initializeStorages());
    EXPECT_FALSE(database.exclusionsStorage());
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"Storage Manager: Container is not initialized"});
}

// The exclusion is set on the first storage only, so the second can know it only by fetching the
// stored row.
TEST_F(PolicyDatabaseTest, EachInitializationBuildsNewStoragesAndLoadsWhatIsStored) {
    load();
    ASSERT_TRUE(database.initializeStorages());
    const auto first = database.exclusionsStorage();
    ASSERT_TRUE(first);
    first->setExclusions({{"/bin/a", {QMExclusion("/bin/a", QMExclusionType::execute, "", "")}}});
    // Without this wait the second initialization could read the table before the queued write
    // reached it.
    database.persistentContainerQueue()->waitUntilAllOperationsAreFinished();

    ASSERT_TRUE(database.initializeStorages());
    const auto second = database.exclusionsStorage();
    // The test still holds the first storage, so the two addresses belong to objects alive at the
    // same time and must differ.
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->isExcluded("/bin/a", QMExclusionType::execute, "anyone"));
    EXPECT_TRUE(logger->messages("error").empty());
}

// Storages are all built before the first fetch, so a missing table raises an error only after
// every slot is filled.
TEST_F(PolicyDatabaseTest, AFetchErrorIsRaisedAndTheStoragesStayBuilt) {
    load();
    QMSQLiteDatabase(path, {QMSQLiteOpenFlagType::readWrite}).exec("DROP TABLE \"ExclusionItem\"");
    EXPECT_THROW(database.initializeStorages(), QMStoreError);
    EXPECT_TRUE(database.exclusionsStorage());
}

// Covers the accessors other than exclusionsStorage, which the first test checks.
TEST_F(PolicyDatabaseTest, WithoutAContainerNoStorageExists) {
    EXPECT_FALSE(database.initializeStorages());
    EXPECT_FALSE(database.blockedStorage());
    EXPECT_FALSE(database.doNotShowStorage());
    EXPECT_FALSE(database.applicationFilesStorage());
    EXPECT_FALSE(database.networkStorage());
    EXPECT_FALSE(database.maintenanceModeStorage());
    EXPECT_FALSE(database.fileStorage());
    EXPECT_FALSE(database.productsStorage());
    EXPECT_FALSE(database.optionsStorage());
    EXPECT_FALSE(database.fileInstallStorage());
}

// The first initialization, on an empty store, shows the order of the fetches: five for the copies
// in memory, then seven for the returned contents. The second, after one record of each returned
// kind was written, shows that each lands in its own field.
TEST_F(PolicyDatabaseTest, StoragesAreLoadedInOrderAndTheirContentsReturned) {
    load();
    ASSERT_TRUE(database.initializeStorages());
    // The in-memory copies first, then the stored policies in the order of the contents.
    EXPECT_EQ(fetchLines(), (std::vector<std::string>{
                                "Do Not Show Storage: Fetching items...",
                                "Maintenance Modes Storage: Fetching items...",
                                "Products Storage: Fetching items...",
                                "Options Storage: Fetching items...",
                                "Excluded Processes Storage: Fetching items...",
                                "Application Files Storage: Fetching policy items...",
                                "Application Files Storage: Fetching file items...",
                                "Application Files Storage: Fetching version items...",
                                "Application Files Storage: Fetching Built-in version items...",
                                "Network Storage: Fetching items...",
                                "File Storage: Fetching items...",
                                "File Install Storage: Fetching file install items...",
                            }));

    ApplicationPolicies set;
    set.policies.emplace_back("p1", "org", "Policy", "app", "Application", QMPolicyActionIdStr::deny,
                              std::vector<QMApplicationPolicySchedule>{}, std::vector<std::string>{}, "file",
                              QMMonitorOnly::secure, true, 1, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
    set.files = {applicationFile(7)};
    set.versions = {{"app", "3"}};
    set.builtInVersions = {{"own", "4"}};
    // Policies, files and both kinds of version go in as one set. No completion callback is needed
    // here, since the test waits for the queue.
    database.applicationFilesStorage()->replaceAll(set, nullptr);
    database.networkStorage()->replaceAll({{"n1", "Web", QMPolicyActionId::deny, {}}}, {});
    database.fileStorage()->replaceAll(
        {QMStoragePolicy("s1", {}, {}, {}, {}, QMPolicyActionIdStr::deny, std::nullopt, false, {},
                         QMStoragePolicyType::write, QMEncryptionStatus::encrypted, "Storage", false)});
    database.fileInstallStorage()->appendFileInstalls(
        {QMFileInstall("/Applications/A", SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'a')), "/i",
                       "2024-01-01")});
    database.doNotShowStorage()->add("/bin/a", "root", QMPolicyActionId::deny, QMEventActionType::execute,
                                     "/bin/zsh");
    // The writes have to be finished before the next initialization reads the tables.
    waitForWrites();

    const auto contents = database.initializeStorages();
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->applicationPolicies.size(), 1u);
    EXPECT_EQ(contents->applicationPolicies[0].policyId(), "p1");
    EXPECT_EQ(fileIds(contents->applicationFiles), std::vector<std::int64_t>{7});
    EXPECT_EQ(versionTexts(contents->applicationVersions), std::vector<std::string>{"app=3"});
    EXPECT_EQ(versionTexts(contents->builtInApplicationVersions), std::vector<std::string>{"own=4"});
    ASSERT_EQ(contents->networkPolicies.policies.size(), 1u);
    EXPECT_EQ(contents->networkPolicies.policies[0].networkAccessPolicyId(), "n1");
    ASSERT_EQ(contents->storagePolicies.size(), 1u);
    EXPECT_EQ(contents->storagePolicies[0].storagePolicyId(), "s1");
    ASSERT_EQ(contents->fileInstalls.size(), 1u);
    EXPECT_EQ(contents->fileInstalls[0].fullPath(), "/Applications/A");
    // Asks the database again, because the initialization replaced the storage that add() was
    // called on; the entry found here was fetched from the store.
    EXPECT_EQ(database.doNotShowStorage()->doNotShowFiles().size(), 1u);
    // The blocked storage is built without a container and is not fetched, so it starts empty.
    EXPECT_TRUE(database.blockedStorage()->getBlockedFiles().empty());
    EXPECT_TRUE(logger->messages("error").empty());
}

// The mark is cleared before the insertion is queued and set again only by its success, so a
// refused insertion leaves it false.
TEST_F(PolicyDatabaseTest, SavingApplicationFilesMarksTheSaveCompleteOnlyWhenTheirInsertionSaved) {
    // Before the storages exist only the mark is cleared.
    database.saveApplicationFiles({applicationFile(1)});
    EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), std::optional<bool>(false));

    load();
    ASSERT_TRUE(database.initializeStorages());
    struct Case {
        std::string name;
        std::vector<QMApplicationFile> files;
        bool refused;
        std::vector<std::int64_t> stored;  // what the store holds afterwards
    };
    // The cases build on one another: the store is not emptied between them, so each expected list
    // includes what the earlier cases saved.
    const std::vector<Case> cases = {
        {"first files", {applicationFile(1), applicationFile(2)}, false, {1, 2}},
        {"added files are appended", {applicationFile(3)}, false, {1, 2, 3}},
        {"a refused insertion keeps the store",
         {applicationFile(4), applicationFile(5, "refused")},
         true,
         {1, 2, 3}},
        {"the next save completes again", {applicationFile(6)}, false, {1, 2, 3, 6}},
    };
    // Refuses rows by application id, so file 4 is accepted and file 5 fails in the same save. The
    // store must then still hold 1, 2 and 3, without file 4.
    QMSQLiteDatabase(path, {QMSQLiteOpenFlagType::readWrite})
        .exec(
            "CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"ApplicationFileItem\" WHEN "
            "NEW.\"applicationId\" = 'refused' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger keeps the messages of earlier cases, so only the growth in errors belongs to
        // this one.
        const std::size_t earlierErrors = logger->messages("error").size();
        // Cleared to no value, so that the true or false found below was written by this save and
        // not left by the one before.
        settings->setApplicationsDatabaseSaveCompleted(std::nullopt);
        database.saveApplicationFiles(c.files);
        waitForWrites();
        EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), std::optional<bool>(!c.refused));
        EXPECT_EQ(fileIds(database.applicationFilesStorage()->fetchFiles()), c.stored);
        const auto errors = logger->messages("error");
        ASSERT_EQ(errors.size() - earlierErrors, c.refused ? 1u : 0u);
        if (c.refused) {
            // A result of 0 from rfind at position 0 means that the message starts with this text;
            // the database's own wording after it is left open.
            EXPECT_EQ(errors.back().rfind("Application Files Storage: Error appending new file items: ", 0),
                      0u);
        }
    }
}

// Each path is added to both storages, and "/bin/A" differs from the removed path only in case, so
// it shows that the comparison is exact.
TEST_F(PolicyDatabaseTest, RemovingADoNotShowPathDropsItFromTheEntriesAndTheBlockedItems) {
    // Both slots are still empty, so the call has to pass without touching a storage.
    database.removeDoNotShow("/bin/a");  // nothing to remove from yet

    load();
    ASSERT_TRUE(database.initializeStorages());
    const auto doNotShow = database.doNotShowStorage();
    const auto blocked = database.blockedStorage();
    for (const std::string path : {"/bin/a", "/bin/A", "/bin/b"}) {
        doNotShow->add(path, "root", QMPolicyActionId::deny, QMEventActionType::execute, "/bin/zsh");
        blocked->add(NotificationFileInfo(test::fixtureProcessEvent(path)));
    }
    database.removeDoNotShow("/bin/a");
    // The checks on memory do not need this wait, but the initialization further down does, since
    // it reads the stored entries.
    waitForWrites();

    std::vector<std::string> entries, items;
    for (const auto& file : doNotShow->doNotShowFiles()) entries.push_back(file.path);
    for (const auto& info : blocked->getBlockedFiles()) items.push_back(info.fullPath());
    EXPECT_EQ(entries, (std::vector<std::string>{"/bin/A", "/bin/b"}));
    EXPECT_EQ(items, (std::vector<std::string>{"/bin/A", "/bin/b"}));
    // The stored entries follow.
    ASSERT_TRUE(database.initializeStorages());
    // The loop below appends, so the names gathered from memory have to go first.
    entries.clear();
    for (const auto& file : database.doNotShowStorage()->doNotShowFiles()) entries.push_back(file.path);
    EXPECT_EQ(entries, (std::vector<std::string>{"/bin/A", "/bin/b"}));
}

// Both users have an entry for the same path. Removing bob's must leave alice's, also in the
// store, which is why the entries are read after another initialization.
TEST_F(PolicyDatabaseTest, RemovingADoNotShowPathForOneUserKeepsTheOtherUsersEntriesStored) {
    load();
    ASSERT_TRUE(database.initializeStorages());
    const auto doNotShow = database.doNotShowStorage();
    for (const std::string user : {"alice", "bob"})
        doNotShow->add("/bin/a", user, QMPolicyActionId::deny, QMEventActionType::execute, "/bin/zsh");
    database.removeDoNotShow("/bin/a", "bob");
    waitForWrites();
    ASSERT_TRUE(database.initializeStorages());
    std::vector<std::string> entries;
    // The user is part of the text, since the path alone would not show whose entry was left.
    for (const auto& file : database.doNotShowStorage()->doNotShowFiles())
        entries.push_back(file.path + " " + file.username);
    EXPECT_EQ(entries, std::vector<std::string>{"/bin/a alice"});
}

}  // namespace
}  // namespace qm
