/*
 * Tests AdminGroupListener against a group file in a temporary system root. The fixture writes the
 * file, creates a listener for it and attaches a delegate that counts reports. Most cases replace
 * the file by a rename and call the check directly, so the outcome is known at once without
 * waiting for an event. One case goes through real folder events instead, waiting on the delegate
 * and then draining the listener's queue before the final count. The last test runs without the
 * fixture and lets the listener find the group file by itself.
 */
#include "agent/elevation/AdminGroupListener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reports may arrive on the listener's queue while the test thread reads the counts, so all fields
// are read and written under the mutex.
class CountingDelegate final : public AdminGroupListenerDelegate {
  public:
    void adminGroupChanged() override {
        std::lock_guard lock(mutex_);
        ++changes_;
        // A report that comes before setQueue counts as elsewhere too, since there is no queue yet
        // to compare with.
        if (!queue_ || !queue_->isCurrent()) ++changesElsewhere_;
        changed_.notify_all();
    }
    void setQueue(DispatchQueue queue) {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
    }
    // Reports that arrived on any thread but the listener's queue.
    int changesElsewhere() const {
        std::lock_guard lock(mutex_);
        return changesElsewhere_;
    }
    int changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    // Waits until the total since construction reaches `count`, not for that many further reports:
    // a second change is awaited with 2. The predicate is tested before sleeping, so a report that
    // came earlier is not missed. False after 30 seconds.
    bool waitForChanges(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return changes_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
    int changesElsewhere_ = 0;
    std::optional<DispatchQueue> queue_;
};

class AdminGroupListenerTest : public ::testing::Test {
  protected:
    // The file has to exist before create(), which reads its date and digest as the first values
    // to compare with. The delegate is attached here, before any test starts listening.
    void SetUp() override {
        fs::create_directories(folder);
        std::ofstream(file) << "members: root";
        listener = AdminGroupListener::create(folder.string(), file.string());
        ASSERT_TRUE(listener);
        listener->setDelegate(delegate);
        delegate->setQueue(listener->listenerQueue());
    }

    // Replaces the group file by a rename, as the directory service does,
    // writing the new file again until the clock gives it a later date than
    // the one it replaces.
    void replace(const std::string& content) {
        const auto previous = AdminGroupListener::creationDate(file.string());
        const auto staged = folder / "admin.plist.new";
        for (int attempt = 0; attempt < 100'000; ++attempt) {
            // A new file gets a new birth time, while writing over the staged one would keep the
            // old. The temporary stream closes at the end of its statement, so the content is on
            // file before the date is read.
            fs::remove(staged);
            std::ofstream(staged) << content;
            if (AdminGroupListener::creationDate(staged.string()) > previous) break;
        }
        // The rename moves the staged file itself, so the listener finds its later birth time
        // under the old name and sees old or new content, not a half-written file.
        fs::rename(staged, file);
    }
    // The listener's two values, read on its queue.
    std::pair<AdminGroupListener::Date, std::string> seen() const {
        // make_pair copies the digest while still on the queue; handing out the reference would
        // let it be read later, off the queue.
        return listener->listenerQueue().sync(
            [&] { return std::make_pair(listener->adminGroupCreationDate(), listener->adminGroupHash()); });
    }

    // The order matters: each path is built from the member before it, and destruction runs
    // backwards, so the listener goes before the delegate and the folder it watches.
    test::TemporarySystemRoot root;
    fs::path folder = root.path() / "var/db/dslocal/nodes/Default/groups";
    fs::path file = folder / "admin.plist";
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<AdminGroupListener> listener;
};

TEST_F(AdminGroupListenerTest, OnlyANewerDateWithOtherContentIsAChange) {
    const auto [firstDate, firstHash] = seen();
    EXPECT_EQ(firstHash.size(), 64u);
    EXPECT_EQ(firstHash.find_first_of("abcdef"), std::string::npos);  // upper case

    // Another file of the folder.
    std::ofstream(folder / "staff.plist") << "members: alice";
    // The folder gained a file but the group file kept its date, so the check must leave both
    // values alone.
    listener->checkAdminGroupChanges();
    EXPECT_EQ(seen(), std::make_pair(firstDate, firstHash));

    // Written anew with the same content: the date moves, nothing is reported.
    replace("members: root");
    listener->checkAdminGroupChanges();
    const auto [sameContentDate, sameContentHash] = seen();
    EXPECT_GT(sameContentDate, firstDate);
    EXPECT_EQ(sameContentHash, firstHash);
    EXPECT_EQ(delegate->changes(), 0);

    replace("members: root, mallory");
    listener->checkAdminGroupChanges();
    const auto [changedDate, changedHash] = seen();
    // Measured against the date of the unreported rewrite: that one became the new baseline
    // although nobody was told.
    EXPECT_GT(changedDate, sameContentDate);
    EXPECT_NE(changedHash, firstHash);
    EXPECT_EQ(delegate->changes(), 1);

    // No newer date: nothing, however often it is asked.
    listener->checkAdminGroupChanges();
    listener->checkAdminGroupChanges();
    EXPECT_EQ(delegate->changes(), 1);
    EXPECT_EQ(seen(), std::make_pair(changedDate, changedHash));
}

TEST_F(AdminGroupListenerTest, WithTheDelegateGoneBothValuesStillChange) {
    const auto before = seen();
    // The listener holds the delegate weakly, so dropping the fixture's pointer ends it. The check
    // must still store the new date and digest.
    delegate.reset();
    replace("members: root, eve");
    listener->checkAdminGroupChanges();
    const auto after = seen();
    EXPECT_GT(after.first, before.first);
    EXPECT_NE(after.second, before.second);
}

// Each case takes away one need: a file with a date, a folder to watch, and content to digest.
TEST_F(AdminGroupListenerTest, ConstructionNeedsADateADigestAndAFolder) {
    EXPECT_FALSE(AdminGroupListener::create(folder.string(), (folder / "missing.plist").string()));
    EXPECT_FALSE(AdminGroupListener::create((root.path() / "missing").string(), file.string()));
    fs::create_directories(folder / "directory.plist");  // has a date, but no content to digest
    EXPECT_FALSE(AdminGroupListener::create(folder.string(), (folder / "directory.plist").string()));
}

TEST_F(AdminGroupListenerTest, EventsOfTheFolderReachTheDelegateAcrossStopAndStart) {
    listener->startListening();
    listener->startListening();
    EXPECT_TRUE(listener->isListening());
    replace("members: root, mallory");
    // Waiting before the stop matters: if this change went unseen, the replacement below would
    // bring back the digest last seen and give no report.
    ASSERT_TRUE(delegate->waitForChanges(1));

    listener->stopListening();
    EXPECT_FALSE(listener->isListening());
    listener->stopListening();
    listener->startListening();
    // The first content again, yet a change, because the comparison is with what was seen last and
    // not with the start.
    replace("members: root");
    ASSERT_TRUE(delegate->waitForChanges(2));
    listener->stopListening();
    // Every check the events queued has run: one report per change.
    listener->listenerQueue().sync([] {});
    EXPECT_EQ(delegate->changes(), 2);
    EXPECT_EQ(delegate->changesElsewhere(), 0);
}

TEST(AdminGroupListenerDefaultTest, TheInMemoryDirectoryNamesTheGroupFileUnderTheRoot) {
    test::TemporarySystemRoot root;
    EXPECT_FALSE(AdminGroupListener::create());  // nothing there yet
    const auto folder = root.path() / "var/db/dslocal/nodes/Default/groups";
    fs::create_directories(folder);
    std::ofstream(folder / "admin.plist") << "members: root";
    EXPECT_TRUE(AdminGroupListener::create());
}

}  // namespace
}  // namespace qm
