/*
 * Checks the locking wrappers for exclusion between threads, lost updates and plain value
 * semantics. Exclusion is probed with try calls from a second thread while the test thread holds
 * the lock, so a refusal shows up as false instead of a hang. The value wrappers share one
 * template that hammers them with concurrent increments and then compares the exact total.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shared/foundation/ManagedAtomicValue.h"
#include "shared/foundation/RWLock.h"
#include "shared/foundation/RWLockDict.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {
namespace {

// Runs the attempt on a new thread, because a hold belongs to the thread that took it. The join
// finishes before the result is read, so the plain bool needs no synchronization.
template <class F>
bool fromOtherThread(F&& attempt) {
    bool result = false;
    std::thread([&] { result = attempt(); }).join();
    return result;
}

TEST(RWLockTest, ReadersShareAndWritersExclude) {
    RWLock lock;
    lock.readLock();
    EXPECT_TRUE(fromOtherThread([&] {
        // A successful attempt must unlock on this same thread before it ends, or the write
        // attempts further down would find a leftover reader.
        const bool taken = lock.tryReadLock();
        if (taken) lock.unlock();
        return taken;
    }));
    EXPECT_FALSE(fromOtherThread([&] { return lock.tryWriteLock(); }));
    lock.unlock();

    ASSERT_TRUE(lock.tryWriteLock());
    EXPECT_FALSE(fromOtherThread([&] { return lock.tryReadLock(); }));
    EXPECT_FALSE(fromOtherThread([&] { return lock.tryWriteLock(); }));
    lock.unlock();
    EXPECT_TRUE(fromOtherThread([&] {
        const bool taken = lock.tryWriteLock();
        if (taken) lock.unlock();
        return taken;
    }));
}

// Eight threads each add 1 many times through modify: every update survives.
template <class Wrapper>
void hammerWithIncrements(Wrapper& wrapper) {
    std::vector<std::thread> threads;
    // The expected total is 8 * 5,000 = 40,000; an unguarded read-add-write could overwrite
    // another thread's step and end lower.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5'000; ++i) wrapper.modify([](auto& value) { value += 1; });
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(RWLockValueTest, ReadWriteAndModifyWithoutLostUpdates) {
    RWLockValue<int64_t> counter(5);
    EXPECT_EQ(counter.wrappedValue(), 5);
    // Drops the initial 5, so the total is 40,000 and not 40,005.
    counter = 0;
    hammerWithIncrements(counter);
    EXPECT_EQ(static_cast<int64_t>(counter), 40'000);

    RWLockValue<std::string> text("a");
    text.modify([](std::string& value) { value += "b"; });
    EXPECT_EQ(text.wrappedValue(), "ab");
}

TEST(ManagedAtomicValueTest, ReadWriteAndModifyWithoutLostUpdates) {
    ManagedAtomicValue<int64_t> counter(0);
    hammerWithIncrements(counter);
    EXPECT_EQ(counter.wrappedValue(), 40'000);

    ManagedAtomicValue<bool> flag(false);
    flag.modify([](bool& value) { value = !value; });
    EXPECT_TRUE(flag);

    enum class Status : int64_t { idle = 0, running = 2 };
    ManagedAtomicValue<Status> status(Status::idle);
    status = Status::running;
    EXPECT_EQ(status.wrappedValue(), Status::running);
}

TEST(RWLockDictTest, InsertReplaceRemoveAndLookups) {
    RWLockDict<std::string, int> dict;
    EXPECT_FALSE(dict.getValue("a"));
    dict.insert("a", 1);
    // Replaces the 1 stored under the same key, which is why the search for the value 1 fails
    // below.
    dict.insert("a", 2);
    dict.insert("b", 3);
    EXPECT_EQ(dict.getValue("a"), 2);
    EXPECT_TRUE(dict.containsKey("b"));
    EXPECT_TRUE(dict.containsValue(3));
    EXPECT_FALSE(dict.containsValue(1));
    dict.remove("b");
    // Erasing an absent key changes nothing.
    dict.remove("missing");
    EXPECT_FALSE(dict.containsKey("b"));
    EXPECT_FALSE(dict.containsValue(3));
}

}  // namespace
}  // namespace qm
