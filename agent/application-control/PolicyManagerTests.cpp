/*
 * Drives a PolicyManager, its handlers and a policy store in a temporary directory, with a test
 * server answering the downloads. Each test compares what is in memory with what is on disk, which
 * can differ for a while because disk writes are queued: memory is read straight after a call, the
 * disk after a wait. The applicationsDatabaseSaveCompleted setting is watched too. It is unset
 * before the first save, false while a save is pending or after one failed, and true once the
 * files are written.
 */
#include "agent/application-control/PolicyManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/sync/testing/PolicyDownloadFixture.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/models/testing/QMModelFixtures.h"
#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::policy_manager_tests {
namespace {

using Json = nlohmann::json;

// Each id gets a path of its own, and the files share app-1, the application id that policy() uses
// too. An invalid file has an empty path and no other criterion.
QMApplicationFile file(std::int64_t id, QMTransactionType type = QMTransactionType::add,
                       std::int64_t related = 0, bool invalid = false) {
    return QMApplicationFile(id, "apps", invalid ? "" : "/Applications/Tool.app/tool" + std::to_string(id),
                             "", QMCertificateData(), "", "app-1", "", -1, -1, type, related);
}

QMApplicationPolicy policy(const std::string& id) {
    return QMApplicationPolicy(id, "own-organization", id, "app-1", "Tool", QMPolicyActionIdStr::permit, {},
                               {}, "application", QMMonitorOnly::inherit, false, 0, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt);
}

// Sorts the ids so that comparisons do not depend on the order in which the store returns its
// rows. Expected lists must therefore be ascending.
std::vector<std::int64_t> idsOf(const std::vector<QMApplicationFile>& files) {
    std::vector<std::int64_t> ids;
    for (const auto& f : files) ids.push_back(f.applicationFileId());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The second argument is a count, not an end: range(8000, 3) gives 8000, 8001 and 8002, and a
// count of 0 gives an empty list.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t count) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
}

// A handler whose policy database has not loaded its store.
struct ApplicationHandlerWithoutStore {
    // Unlike the fixture's database, this one gets neither a container nor initialized storages.
    // The settings object comes from the caller, so a test can still read the save mark.
    ApplicationHandlerWithoutStore(std::shared_ptr<AgentGlobalSettings> settings, LogSink log)
        : handler(std::make_shared<ApplicationPolicyInternalStorage>(),
                  std::make_shared<PolicyDatabase>(std::move(settings)), std::move(log)) {}
    ApplicationPolicyHandler handler;
};

class PolicyManagerTest : public ::testing::Test, protected test::PolicyDownloadFixture {
  protected:
    PolicyManager::Collaborators collaborators() {
        PolicyManager::Collaborators c;
        c.policyDatabase = policyDatabase;
        c.session = session;
        c.apiSource = &PolicyDownloadFixture::apiSourceOf;
        c.log = logSink();
        return c;
    }

    ApplicationPolicies storedFiles() const {
        ApplicationPolicies held;
        held.policies = filesStorage->fetchPolicies();
        held.files = filesStorage->fetchFiles();
        held.versions = filesStorage->fetchVersions();
        return held;
    }
    ApplicationPolicies inMemory() {
        const auto& store = manager.applicationPolicyHandler().applicationPolicyInternalStorage();
        // Reads on the store's queue, as the manager does before a download, and returns a copy
        // that the test can inspect freely.
        return store->policiesQueue().sync([&] { return store->getPolicies(); });
    }
    // The stored files, once every queued write has run.
    std::vector<std::int64_t> storedFileIds() {
        // Do not call this while a test is holding the store's queue: the wait would not end.
        manager.applicationPolicyHandler().waitUntilPoliciesSaved();
        return idsOf(filesStorage->fetchFiles());
    }

    // The order of these members matters, because each initializer uses the ones above it:
    // directory and settings go into policyDatabase, queue and filesStorage come out of it, and
    // manager is built last from collaborators(). Destruction runs the other way, so the manager
    // goes before the directory that holds its store.
    test::TemporaryDirectory directory;
    std::shared_ptr<AgentGlobalSettings> settings =
        std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
    // The policy store loaded, with every storage built on it.
    std::shared_ptr<PolicyDatabase> policyDatabase = [this] {
        auto database = std::make_shared<PolicyDatabase>(settings);
        database->setPersistentContainer(QMPersistentContainer::load(*QMStoreModel::named(policyModelName),
                                                                     directory / "store.db", false));
        database->initializeStorages();
        return database;
    }();
    std::shared_ptr<QMStoreOperationQueue> queue = policyDatabase->persistentContainerQueue();
    std::shared_ptr<ApplicationFilesPersistentStorage> filesStorage =
        policyDatabase->applicationFilesStorage();
    PolicyManager manager{collaborators()};
};

TEST_F(PolicyManagerTest, AFullReplaceMarksTheSaveIncompleteUntilItsFilesAreWritten) {
    // Hold the store's queue so that the flag is read before the files are written.
    std::promise<void> release;
    // The queued operation keeps its own copy of the shared future. Should the test leave early by
    // an exception, the destroyed promise makes the future ready, so the queue does not stay
    // blocked.
    std::shared_future<void> released = release.get_future().share();
    queue->addOperation([released] { released.wait(); });

    ApplicationPolicies answer;
    answer.policies = {policy("p1")};
    // Files 1 and 5 are the valid additions. 2 is a removal, 3 has an unknown transaction and 4 is
    // invalid, so a full replace drops them.
    answer.files = {file(1), file(2, QMTransactionType::remove), file(3, QMTransactionType::unknown),
                    file(4, QMTransactionType::add, 0, true), file(5)};
    answer.versions = {{"apps", "5"}};
    manager.applicationPolicyHandler().savePolicies(answer, false);
    EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), false);
    // The new policy is already in memory although the disk write has not begun.
    EXPECT_EQ(inMemory().policies.at(0).policyId(), "p1");

    release.set_value();
    EXPECT_EQ(storedFileIds(), (std::vector<std::int64_t>{1, 5}));
    EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), true);
    EXPECT_EQ(filesStorage->fetchPolicies().size(), 1u);
    EXPECT_EQ(filesStorage->fetchVersions().at(0).applicationFileId(), "5");
    const auto info = linesOf(OSLogType::info);
    // These two lines are written by the wait inside storedFileIds. They must be the last ones, so
    // nothing that logs at this level may come between.
    EXPECT_EQ(std::vector<std::string>(info.end() - 2, info.end()),
              (std::vector<std::string>{
                  "Application Policy Manager: Waiting until Application policies are saved to disk...",
                  "Application Policy Manager: Application policies are saved to disk."}));
}

TEST_F(PolicyManagerTest, AFullSaveWhoseFilesCannotBeWrittenLeavesTheWholePreviousSetStored) {
    ApplicationPolicies previous;
    previous.policies = {policy("p1")};
    previous.files = {file(1), file(2)};
    previous.versions = {{"apps", "2"}};
    manager.applicationPolicyHandler().savePolicies(previous, false);
    ASSERT_EQ(storedFileIds(), (std::vector<std::int64_t>{1, 2}));

    // A store that refuses new files, as a full disk would; a crash at that
    // point leaves the same store behind.
    filesStorage->enqueueWrite([](QMStoreContext& context) {
        // The trigger fails every insert into the file table but does not stop deletions. Finding
        // files 1 and 2 afterwards therefore shows that no removal of the old rows outlives the
        // failed insert.
        context.execute(
            "CREATE TRIGGER \"refuseFiles\" BEFORE INSERT ON \"ApplicationFileItem\" "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        context.save();
    });
    ApplicationPolicies next;
    next.policies = {policy("p2")};
    next.files = {file(3)};
    next.versions = {{"apps", "3"}};
    manager.applicationPolicyHandler().savePolicies(next, false);

    EXPECT_EQ(storedFileIds(), (std::vector<std::int64_t>{1, 2}));
    const auto policies = filesStorage->fetchPolicies();
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].policyId(), "p1");
    // The version must stay behind together with the files. A stored version 3 without file 3
    // would let a later incremental download start after a file that was never written.
    EXPECT_EQ(filesStorage->fetchVersions().at(0).applicationFileId(), "2");
    // The next version change downloads the whole set again.
    EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), false);
}

TEST_F(PolicyManagerTest, RemovalsGoOneByOneUpToTwoThousandAndRewriteTheTableAbove) {
    struct Case {
        std::int64_t removals;
        std::int64_t additions;
        bool rewritten;
    };
    // Each pass first saves the full set of 3000 files again, so no case depends on what the one
    // before it left behind.
    for (const Case& c : {Case{2000, 0, false}, Case{2001, 0, true}, Case{0, 3, false}, Case{0, 0, false}}) {
        SCOPED_TRACE(c.removals);
        ApplicationPolicies full;
        full.policies = {policy("p1")};
        for (const auto id : range(1, 3000)) full.files.push_back(file(id));
        manager.applicationPolicyHandler().savePolicies(full, false);
        manager.applicationPolicyHandler().waitUntilPoliciesSaved();
        // Log lines pile up over the passes. Searching only from this point keeps the rewrite
        // message of the 2001 case from being found again in the later ones.
        const size_t debugBefore = linesOf(OSLogType::debug).size();

        ApplicationPolicies update;
        update.policies = {policy("p2")};
        update.versions = {{"apps", "9000"}};
        // A removal entry has its own id from 5001 upwards and names its target as the related id,
        // so entry 5001 takes away file 1.
        for (const auto id : range(1, c.removals))
            update.files.push_back(file(5000 + id, QMTransactionType::remove, id));
        for (const auto id : range(8000, c.additions)) update.files.push_back(file(id));
        // Present in every case and must count as neither a removal nor an addition. In the case
        // without either, the file table has to stay untouched although the answer is not empty.
        update.files.push_back(file(9999, QMTransactionType::unknown));
        manager.applicationPolicyHandler().updatePolicies(update);

        // With 2001 removals this is range(2002, 999), the files 2002 to 3000. The added ids start
        // at 8000, so the joined list is still ascending.
        std::vector<std::int64_t> expected = range(c.removals + 1, 3000 - c.removals);
        const auto added = range(8000, c.additions);
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(storedFileIds(), expected);
        EXPECT_EQ(inMemory().policies.at(0).policyId(), "p2");
        EXPECT_EQ(filesStorage->fetchPolicies().at(0).policyId(), "p2");
        // Policies and versions are stored in every case, even when no file changes.
        EXPECT_EQ(filesStorage->fetchVersions().at(0).applicationFileId(), "9000");
        const auto debug = linesOf(OSLogType::debug);
        const bool rewrote =
            std::find(
                debug.begin() + debugBefore, debug.end(),
                "Application Policy Manager: Changed files count is too big. Rewriting whole database.") !=
            debug.end();
        EXPECT_EQ(rewrote, c.rewritten);
    }
}

TEST_F(PolicyManagerTest, TheStartUpLoadWritesNothingBack) {
    ApplicationPolicies stored;
    stored.policies = {policy("p1")};
    stored.files = {file(1)};
    stored.versions = {{"apps", "1"}};
    manager.loadStoredPolicies(
        stored,
        {QMStoragePolicy("s1", {}, {"/Volumes/*"}, {}, {}, QMPolicyActionIdStr::deny, std::nullopt, false,
                         {"USB"}, QMStoragePolicyType::write, QMEncryptionStatus::all, "P", false)},
        {},
        {QMServiceTagItem(4, "t", QMServiceTagItemValue("IPv4:10.0.0.0/8"), QMTransactionType::add, 0,
                          "apps")});
    EXPECT_EQ(inMemory().policies.at(0).policyId(), "p1");
    EXPECT_TRUE(manager.storagePolicyHandler().storagePoliciesInternalStorage()->hasStoragePolicies());
    EXPECT_TRUE(manager.networkPolicyHandler().networkPolicyInternalStorage()->hasPoliciesOrServiceTags());
    EXPECT_TRUE(storedFileIds().empty());
    EXPECT_TRUE(filesStorage->fetchPolicies().empty());
    // Still unset, neither true nor false: loading what is already stored is not a save and must
    // not touch the mark.
    EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), std::nullopt);
}

TEST_F(PolicyManagerTest, EachEntryPointSendsItsKnownStateAndAppliesItsAnswerAsItsTableSays) {
    ApplicationPolicies held;
    held.policies = {policy("p1")};
    held.files = {file(1)};
    held.versions = {{"apps", "70"}};
    manager.applicationPolicyHandler().savePolicies(held, false);
    manager.applicationPolicyHandler().waitUntilPoliciesSaved();

    // Nothing new on the server: a re-download and a files-and-versions update change nothing.
    EXPECT_EQ(manager.redownloadApplicationFiles(), PolicyUpdateResult::succeed);
    EXPECT_TRUE(requestsTo("applicationPolicies").empty());
    // Version 0 is sent although 70 is held, because a re-download passes the policies without
    // their versions. The answer brings no files, so file 1 is still there at the end of this
    // block.
    EXPECT_EQ(requestsTo("applicationFilesForOrg").back().header("ApplicationFileVer"), "0");
    EXPECT_EQ(manager.updateApplicationFilesAndVersions(),
              std::make_pair(PolicyUpdateResult::succeed, false));
    EXPECT_TRUE(requestsTo("applicationPolicies").empty());
    // Here the held versions are passed along, so the server is asked for what comes after 70.
    EXPECT_EQ(requestsTo("applicationFilesForOrg").back().header("ApplicationFileVer"), "70");
    EXPECT_EQ(inMemory().policies.at(0).policyId(), "p1");
    EXPECT_EQ(storedFileIds(), (std::vector<std::int64_t>{1}));

    // An incremental update fetches the policies and continues after the held cursor.
    Json state;
    state["applicationPolicies"] = Json::array({test::applicationPoliciesFixture(2)[1]});
    // Two files numbered from 71, just after the held version 70. They join file 1 in the store
    // and do not replace it.
    state["applicationFilesForOrg"] = test::organizationFiles(2, 71);
    server.loadState(state.dump());
    EXPECT_EQ(manager.updateApplicationPolicies(), PolicyUpdateResult::succeed);
    EXPECT_EQ(requestsTo("applicationFilesForOrg").back().header("ApplicationFileVer"), "70");
    EXPECT_EQ(storedFileIds(), (std::vector<std::int64_t>{1, 71, 72}));

    // Everything again: from zero, replacing what is held.
    server.reset();
    EXPECT_EQ(manager.updateAllApplicationPolicies(), PolicyUpdateResult::succeed);
    EXPECT_EQ(requestsTo("applicationPolicies").size(), 1u);
    EXPECT_EQ(requestsTo("applicationFilesForOrg").back().header("ApplicationFileVer"), "0");
    // File 1 is gone, because a full update replaces the held set where the incremental one above
    // had kept it.
    EXPECT_EQ(storedFileIds(), (std::vector<std::int64_t>{71, 72}));
}

TEST_F(PolicyManagerTest, AnUpdateDuringADownloadIsAlreadyRunningAndChangesNothing) {
    server.script(R"({"endpoint": "applicationPolicies", "delayMs": 30000})");
    std::stop_source caller;
    auto first = std::async(std::launch::async,
                            [&] { return manager.updateAllApplicationPolicies(caller.get_token()); });
    // Makes sure that the first download is running before the second call. Without this wait the
    // second could start first, and the result would depend on timing.
    server.waitForRequests(1);
    EXPECT_EQ(manager.updateApplicationPolicies(), PolicyUpdateResult::alreadyRunning);
    // Ends the first download long before its delay of 30 seconds is over. The get() below then
    // waits for its thread, so the checks that follow do not race with it.
    caller.request_stop();
    EXPECT_EQ(first.get(), PolicyUpdateResult::canceled);
    EXPECT_TRUE(inMemory().policies.empty());
    EXPECT_TRUE(storedFileIds().empty());
    EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), std::nullopt);
}

TEST_F(PolicyManagerTest, WithoutAPolicyStoreOnlyTheInMemoryStoreChangesAndTheSaveIsMarkedIncomplete) {
    ApplicationHandlerWithoutStore unloaded(settings, logSink());
    ApplicationPolicies answer;
    answer.policies = {policy("p1")};
    answer.files = {file(1), file(2)};
    unloaded.handler.savePolicies(answer, false);
    ApplicationPolicies update;
    update.policies = {policy("p2")};
    // One file to add and one to take away, so that both kinds of change go through a handler that
    // has no store.
    update.files = {file(3), file(1, QMTransactionType::remove, 1)};
    unloaded.handler.updatePolicies(update);
    // Has to return even though this handler's database has no storages to wait for.
    unloaded.handler.waitUntilPoliciesSaved();

    const auto& store = unloaded.handler.applicationPolicyInternalStorage();
    const auto held = store->policiesQueue().sync([&] { return store->getPolicies(); });
    EXPECT_EQ(held.policies.at(0).policyId(), "p2");
    EXPECT_EQ(settings->applicationsDatabaseSaveCompleted(), false);
    // Reads the fixture's own database, which the separate handler does not use, so it must still
    // be empty.
    EXPECT_TRUE(storedFileIds().empty());
}

}  // namespace
}  // namespace qm::policy_manager_tests
