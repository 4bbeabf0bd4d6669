/*
 * Exercises the lock under a temporary system root, with two objects in one process and then with
 * a forked child as the other holder. An object opens the lock file for itself, so contention
 * inside one process shows the same exclusion as between two. The child and the test talk through
 * two pipes: the child reports whether it got the lock, then keeps it until a byte arrives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "shared/foundation/MultiprocessRWLock.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class MultiprocessRWLockTest : public ::testing::Test {
  protected:
    test::TemporarySystemRoot root;
    fs::path folder() const { return root.path() / "var/run/quillmark"; }
};

TEST_F(MultiprocessRWLockTest, CreatesAPrivateLockFileThatOutlivesItsHolders) {
    {
        const auto lock = MultiprocessRWLock::create("QuillmarkBaselineDatabase");
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->lockPath(), (folder() / "QuillmarkBaselineDatabase.qmlock").string());
        EXPECT_TRUE(lock->writeLock());
        lock->unlock();
    }
    // The lock object is gone by now, so finding the file shows that the destructor leaves it in
    // place.
    struct stat status {};
    ASSERT_EQ(stat((folder() / "QuillmarkBaselineDatabase.qmlock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(folder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u);
}

TEST_F(MultiprocessRWLockTest, TwoObjectsOfOneNameExcludeEachOther) {
    const auto first = MultiprocessRWLock::create("Shared");
    const auto second = MultiprocessRWLock::create("Shared");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->readLock());
    EXPECT_TRUE(second->tryReadLock());
    // Giving up the shared hold makes the next request a fresh one, refused because of the first
    // object's hold and not tried as a conversion.
    second->unlock();
    EXPECT_FALSE(second->tryWriteLock());
    first->unlock();
    ASSERT_TRUE(second->tryWriteLock());
    EXPECT_FALSE(first->tryReadLock());
    EXPECT_FALSE(first->tryWriteLock());
    second->unlock();
}

TEST_F(MultiprocessRWLockTest, UnsafeFoldersAndNamesGiveNothing) {
    EXPECT_FALSE(MultiprocessRWLock::create("../escape"));
    EXPECT_FALSE(MultiprocessRWLock::create(""));
    ASSERT_TRUE(MultiprocessRWLock::create("Probe"));  // makes the folder

    // The folder was made with mode 0700; the added bit gives 0702, which create refuses. Taking
    // the bit away makes the same name work again.
    fs::permissions(folder(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(MultiprocessRWLock::create("Probe"));
    fs::permissions(folder(), fs::perms::others_write, fs::perm_options::remove);
    EXPECT_TRUE(MultiprocessRWLock::create("Probe"));

    // A link planted in place of the lock file is not followed.
    fs::create_symlink(root.path() / "elsewhere", folder() / "Planted.qmlock");
    EXPECT_FALSE(MultiprocessRWLock::create("Planted"));
    // Had O_CREAT gone through the link, this target would now exist.
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));

    // Nor a link in place of the folder.
    {
        // The slash at the end of this setting is trimmed by create before opening; left on, it
        // would lead through the link to the real folder.
        const ScopedMultiprocessRWLockSettings linked(std::make_shared<const MultiprocessRWLockSettings>(
            MultiprocessRWLockSettings{"/var/run/linked/"}));
        fs::create_directories(root.path() / "real");
        fs::create_symlink(root.path() / "real", root.path() / "var/run/linked");
        EXPECT_FALSE(MultiprocessRWLock::create("Probe"));
    }
    EXPECT_EQ(MultiprocessRWLockSettings::current()->lockFolder, "/var/run/quillmark/");
}

// A child process takes the lock and holds it until told to let go.
class LockHoldingChild {
  public:
    LockHoldingChild(const std::string& name, bool exclusive) {
        // Both pipes must exist before the fork so that parent and child share their ends.
        if (pipe(toChild_) != 0 || pipe(toParent_) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The child opens the file afresh. An flock hold belongs to the open file, so a
            // descriptor inherited from the parent would share the parent's hold instead of
            // competing with it.
            const auto lock = MultiprocessRWLock::create(name);
            char held = lock && (exclusive ? lock->writeLock() : lock->readLock()) ? 'y' : 'n';
            [[maybe_unused]] auto written = write(toParent_[1], &held, 1);
            char go = 0;
            // Blocks with the lock held until the parent writes its byte.
            [[maybe_unused]] auto got = read(toChild_[0], &go, 1);
            _exit(0);  // the descriptor closes with the process, releasing the lock
        }
    }
    // Blocks until the child has reported; a report of 'n' means that it could not create or take
    // the lock.
    bool waitUntilHeld() {
        char held = 0;
        return read(toParent_[0], &held, 1) == 1 && held == 'y';
    }
    void release() {
        // The destructor calls this again, so only the first call writes.
        if (std::exchange(released_, true)) return;
        const char go = 'g';
        [[maybe_unused]] auto written = write(toChild_[1], &go, 1);
    }
    ~LockHoldingChild() {
        // The byte must go out before waitpid, or the parent would wait for a child still blocked
        // in read. Once the child is reaped, its hold is gone.
        release();
        int status = 0;
        waitpid(pid_, &status, 0);
        for (int descriptor : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) close(descriptor);
    }

  private:
    pid_t pid_ = -1;
    bool released_ = false;
    int toChild_[2]{};
    int toParent_[2]{};
};

TEST_F(MultiprocessRWLockTest, AnotherProcessHoldingTheLockMakesThisOneWait) {
    const auto lock = MultiprocessRWLock::create("QuillmarkBaselineDatabase");
    ASSERT_TRUE(lock);
    {
        LockHoldingChild child("QuillmarkBaselineDatabase", true);
        ASSERT_TRUE(child.waitUntilHeld());
        EXPECT_FALSE(lock->tryWriteLock());
        EXPECT_FALSE(lock->tryReadLock());
        // This only sends the byte. The child may still hold the lock when the next line asks for
        // it, which is why that line uses the blocking call.
        child.release();
        EXPECT_TRUE(lock->writeLock());  // waits for the child to let go
        lock->unlock();
    }
    {
        // A shared hold in the child bars a writer here but admits another reader.
        LockHoldingChild child("QuillmarkBaselineDatabase", false);
        ASSERT_TRUE(child.waitUntilHeld());
        EXPECT_FALSE(lock->tryWriteLock());
        EXPECT_TRUE(lock->tryReadLock());
        lock->unlock();
    }
    // The non-blocking call is enough: leaving the block reaped the child, and its shared hold
    // went with it.
    EXPECT_TRUE(lock->tryWriteLock());
    lock->unlock();
    EXPECT_TRUE(fs::exists(folder() / "QuillmarkBaselineDatabase.qmlock"));
}

}  // namespace
}  // namespace qm
