/*
 * Tests the matching rules of a single entry, then the storage against a store file in a temporary
 * directory. Calling start() again opens the same file with a new storage and queue, which stands
 * for a restart of the agent. Store writes run in the background, so a test drains the queue
 * before it looks at the table or at logged errors. Log lines are captured by a recording logger
 * and compared as text.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/stores/DoNotShowPersistentStorage.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using T = QMEventActionType;
using I = QMPolicyActionId;

// The table keeps action id and path fixed and varies action type, user and process, so each row
// shows which of these three counts for its kind of action.
TEST(DoNotShowFileTest, RootCoversEveryUserOnlyForExecutionsAndElevations) {
    struct Case {
        std::string name;
        DoNotShowFile entry;
        T type;
        std::string username;
        std::string processPath;
        bool matches;
    };
    // The entry names "/bin/zsh", yet the second row expects a match for "/sbin/launchd": the
    // process of an execution entry is not compared.
    const DoNotShowFile executeRoot{"/bin/tool", "root", "/bin/zsh", I::deny, T::execute};
    const DoNotShowFile elevateAlice{"/bin/tool", "alice", "/bin/zsh", I::deny, T::elevate};
    const DoNotShowFile readRoot{"/bin/tool", "root", "/bin/cat", I::deny, T::read};
    const std::vector<Case> cases = {
        {"execute, root entry, any user", executeRoot, T::execute, "bob", "/bin/zsh", true},
        {"execute, any launching process", executeRoot, T::execute, "bob", "/sbin/launchd", true},
        {"elevate, same user", elevateAlice, T::elevate, "alice", "/other", true},
        {"elevate, other user", elevateAlice, T::elevate, "bob", "/bin/zsh", false},
        {"read, root entry, root", readRoot, T::read, "root", "/bin/cat", true},
        {"read, root entry, other user", readRoot, T::read, "alice", "/bin/cat", false},
        {"read, other process", readRoot, T::read, "root", "/bin/less", false},
        {"other action type", readRoot, T::write, "root", "/bin/cat", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry.matches(c.type, I::deny, "/bin/tool", c.username, c.processPath), c.matches)
            << c.name;
    }
    // These two vary what the table holds fixed. Another action id fails even for a root entry,
    // and a path that differs only in the case of one letter is another path.
    EXPECT_FALSE(executeRoot.matches(T::execute, I::denyWithRequest, "/bin/tool", "root", "/bin/zsh"));
    EXPECT_FALSE(executeRoot.matches(T::execute, I::deny, "/bin/Tool", "root", "/bin/zsh"));
}

// Members are destroyed in reverse order, so the directory goes last, after the queue and the
// loggers. The recording logger must be declared before the scoped one, which is built from it.
class DoNotShowStorageTest : public ::testing::Test {
  protected:
    // Each call loads the same "policy.db", so what one container saved is there for the next.
    // With readOnly, reads work and writes fail, which the failure test relies on.
    std::shared_ptr<QMPersistentContainer> open(bool readOnly = false) {
        return QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "policy.db",
                                           readOnly);
    }
    // A storage on a freshly loaded store, as at start-up.
    std::unique_ptr<DoNotShowPersistentStorage> start(bool readOnly = false) {
        // The fixture remembers only the newest queue. Drain the earlier one before calling
        // start() again, or its pending writes can no longer be waited for through the fixture.
        queue = std::make_shared<QMStoreOperationQueue>();
        auto storage = std::make_unique<DoNotShowPersistentStorage>(open(readOnly), queue);
        storage->fetch();
        return storage;
    }
    std::int64_t storedCount(const DoNotShowPersistentStorage& storage) {
        // Waits for the queued writes first, since a count taken earlier could miss them. The
        // storage passed in must come from the latest start(), because that is the queue waited
        // on.
        queue->waitUntilAllOperationsAreFinished();
        return storage.withViewContext(
            [](QMStoreContext& context) { return context.count("DoNotShowItem"); });
    }

    test::TemporaryDirectory directory;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMStoreOperationQueue> queue;
};

// The action type went in as its number and came back read as a word, so
// every entry lost its action type when the agent restarted.
TEST_F(DoNotShowStorageTest, AnEntryKeepsItsActionTypeAcrossARestart) {
    {
        auto storage = start();
        EXPECT_TRUE(storage->doNotShowFiles().empty());
        for (const T type :
             {T::execute, T::elevate, T::read, T::write, T::delete_, T::newProcess, T::osEventLog})
            storage->add("/p", "alice", I::denyWithRequest, type, "/bin/zsh");
        // Besides checking the number, this drains the queue, so all seven entries are in the file
        // before the block ends and the second storage loads them.
        EXPECT_EQ(storedCount(*storage), 7);
    }
    const auto restarted = start();
    const auto files = restarted->doNotShowFiles();
    ASSERT_EQ(files.size(), 7u);
    EXPECT_EQ(files[0], (DoNotShowFile{"/p", "alice", "/bin/zsh", I::denyWithRequest, T::execute}));
    // Entries come back in the order they were added, so index 4 is the fifth type of the list
    // above, delete_, and index 6 the last.
    EXPECT_EQ(files[4].actionType, T::delete_);
    EXPECT_EQ(files[6].actionType, T::osEventLog);
    // The execution entry matches from a process it was not added with, while the read entry on
    // the next line needs its own "/bin/zsh".
    EXPECT_TRUE(restarted->contains(T::execute, I::denyWithRequest, "/p", "alice", "/anything"));
    EXPECT_TRUE(restarted->contains(T::read, I::denyWithRequest, "/p", "alice", "/bin/zsh"));
    EXPECT_EQ(logger->messages("debug")[0], "Do Not Show Storage: Fetching items...");
}

TEST_F(DoNotShowStorageTest, LoadingSkipsRecordsWithoutTextsOrWithUnknownActionIds) {
    {
        auto storage = start();
        // Writes the rows directly, since add cannot produce a NULL text or an arbitrary action
        // word. The call returns once the body has run, so no waiting is needed before the reload.
        storage->performOnBackgroundContext([](QMStoreContext& context) {
            constexpr auto insert =
                "INSERT INTO \"DoNotShowItem\" (\"path\", \"username\", \"processPath\", \"actionType\", "
                "\"actionId\") VALUES (?, ?, ?, ?, ?)";
            // Action id 6 is a known one and 7 and -1 are not, so of these three rows only the
            // first should load.
            context.execute(insert, {"/id-6", "u", "/p", "execute", 6});
            context.execute(insert, {"/id-7", "u", "/p", "execute", 7});
            context.execute(insert, {"/id-minus-1", "u", "/p", "execute", -1});
            context.execute(insert, {"/no-user", nullptr, "/p", "execute", 2});
            context.execute(insert, {"/no-type", "u", "/p", nullptr, 2});
            // "5" names no action; the row is expected to survive with the type none, unlike the
            // rows with a NULL text.
            context.execute(insert, {"/unknown-word", "u", "/p", "5", 2});
            context.save();
        });
    }
    std::vector<std::string> paths;
    // doNotShowFiles returns a copy that the loop keeps alive, so it does not matter that the
    // temporary storage from start() is gone before the first pass.
    for (const auto& file : start()->doNotShowFiles())
        paths.push_back(file.path + ":" + std::string(caseName(file.actionType)));
    EXPECT_EQ(paths, (std::vector<std::string>{"/id-6:execute", "/unknown-word:none"}));
}

TEST_F(DoNotShowStorageTest, ChangesReachMemoryAtOnceAndTheStoreInOrder) {
    auto storage = start();
    storage->add("/a", "alice", I::deny, T::read, "/bin/cat");
    // The same entry again on purpose: duplicates are kept, so four adds give four entries in
    // memory and four rows.
    storage->add("/a", "alice", I::deny, T::read, "/bin/cat");
    storage->add("/a", "bob", I::denyWithRequest, T::execute, "/bin/zsh");
    storage->add("/b", "alice", I::deny, T::read, "/bin/cat");
    EXPECT_EQ(storage->doNotShowFiles().size(), 4u);
    EXPECT_EQ(storedCount(*storage), 4);

    // Without a user name the removal takes both of alice's reads and bob's execution of "/a",
    // which leaves 1 of the 4 rows.
    storage->remove("/a");
    EXPECT_FALSE(storage->contains(T::read, I::deny, "/a", "alice", "/bin/cat"));
    EXPECT_TRUE(storage->contains(T::read, I::deny, "/b", "alice", "/bin/cat"));
    EXPECT_EQ(storedCount(*storage), 1);

    // Hold the store's queue: memory must not wait for it.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // This operation refers to locals of the test and blocks until released. Use only EXPECT
    // checks up to the release: a failed ASSERT would return early and leave the operation waiting
    // on variables that no longer exist.
    queue->addOperation([&] {
        std::unique_lock lock(mutex);
        // The predicate covers both a spurious wake-up and a release that comes before the
        // operation has started to wait.
        released.wait(lock, [&] { return release; });
    });
    storage->removeAll();
    EXPECT_FALSE(storage->contains(T::read, I::deny, "/b", "alice", "/bin/cat"));
    EXPECT_TRUE(storage->doNotShowFiles().empty());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_EQ(storedCount(*storage), 0);
    EXPECT_TRUE(logger->messages("error").empty());
    // remove and removeAll write no debug line, so the last one is still that of the fourth add.
    EXPECT_EQ(
        logger->messages("debug").back(),
        "Do Not Show Storage: Adding item: /b, username alice, actionId deny, actionType read, process path "
        "/bin/cat");
}

// Memory changed under the storage's barrier but the store's write was
// queued after it, so changes racing on several threads could reach the store
// in another order than memory: an add and a remove of one path could leave
// the store holding what memory had dropped, and a restart loaded the entries
// in another order.
TEST_F(DoNotShowStorageTest, RacingChangesReachTheStoreInTheOrderMemorySawThem) {
    auto storage = start();
    std::vector<std::thread> threads;
    // Makes 8 × 150 = 1200 adds whose process paths, such as "/bin/3-17", name the thread and its
    // step. Each is unique, so comparing the paths compares the whole order.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&storage, t] {
            for (int i = 0; i < 150; ++i)
                storage->add("/x", "alice", I::deny, T::read,
                             "/bin/" + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    queue->waitUntilAllOperationsAreFinished();
    const auto processPaths = [](const std::vector<DoNotShowFile>& files) {
        std::vector<std::string> paths;
        for (const auto& file : files) paths.push_back(file.processPath);
        return paths;
    };
    // The interleaving differs from run to run, so no fixed order is expected, only that the
    // reloaded entries and the first storage's memory agree.
    EXPECT_EQ(processPaths(start()->doNotShowFiles()), processPaths(storage->doNotShowFiles()));
}

TEST_F(DoNotShowStorageTest, StoreFailuresAreLoggedAndMemoryStaysChanged) {
    start();  // creates the store file
    struct Case {
        std::string name;
        std::function<void(DoNotShowPersistentStorage&)> change;
        std::string logged;
        size_t entriesLeft;
    };
    const std::vector<Case> cases = {
        {"add", [](auto& s) { s.add("/c", "u", I::deny, T::read, "/p"); },
         "Do Not Show Storage: Error appending new item: ", 1},
        {"remove", [](auto& s) { s.remove("/c"); }, "Do Not Show Storage:  Cannot remove file item: ", 0},
        {"remove all", [](auto& s) { s.removeAll(); }, "Do Not Show Storage: Error removing all items: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto storage = start(true);
        // The remove cases need an entry in memory first. Its own write fails too on the read-only
        // store and logs an error, so the count below is taken only after the queue has drained.
        if (c.name != "add") storage->add("/c", "u", I::deny, T::read, "/p");
        queue->waitUntilAllOperationsAreFinished();
        const size_t before = logger->messages("error").size();
        c.change(*storage);
        queue->waitUntilAllOperationsAreFinished();
        const auto errors = logger->messages("error");
        // An ASSERT, because the checks that follow read the last error and the list must not be
        // empty.
        ASSERT_EQ(errors.size(), before + 1);
        // rfind with position 0 tests for a prefix; the next check then makes sure that the
        // store's own description follows it.
        EXPECT_EQ(errors.back().rfind(c.logged, 0), 0u) << errors.back();
        EXPECT_GT(errors.back().size(), c.logged.size());
        EXPECT_EQ(storage->doNotShowFiles().size(), c.entriesLeft);
    }
}

}  // namespace
}  // namespace qm
