#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "shared/foundation/StripedRWLock.h"

namespace qm {
namespace {

// Writers change two counters together, readers on more threads than there
// are stripes check that they never see one without the other; every write
// survives. Under the thread sanitizer a missing exclusion is a reported race.
TEST(StripedRWLockTest, WritersExcludeReadersAndOneAnother) {
    StripedRWLock lock;
    int64_t first = 0;
    int64_t second = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2'000; ++i) {
                std::unique_lock guard(lock);
                ++first;
                ++second;
            }
        });
    }
    for (int t = 0; t < 20; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2'000; ++i) {
                std::shared_lock guard(lock);
                if (first != second) torn = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(first, 8'000);
    EXPECT_EQ(second, 8'000);
}

// Readers that never stop reading cannot keep a writer out: it gets the lock
// and the readers see what it wrote.
TEST(StripedRWLockTest, AWriterGetsThroughAStreamOfReaders) {
    StripedRWLock lock;
    bool written = false;
    std::atomic<bool> seen{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (;;) {
                std::shared_lock guard(lock);
                if (written) break;
            }
            seen = true;
        });
    }
    {
        std::unique_lock guard(lock);
        written = true;
    }
    for (auto& reader : readers) reader.join();
    EXPECT_TRUE(seen);
}

// Holding the lock across work far longer than a waiter spins makes waiters
// on both sides go to sleep: every one of them is woken (the test ends) and
// exclusion still holds, on more threads than there are stripes.
TEST(StripedRWLockTest, WaitersThatSleepAreWokenAndExclusionHolds) {
    StripedRWLock lock;
    int64_t first = 0;
    int64_t second = 0;
    std::atomic<bool> torn{false};
    const auto work = [] {
        volatile int sink = 0;
        for (int i = 0; i < 20'000; ++i) sink = sink + i;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::unique_lock guard(lock);
                ++first;
                work();
                ++second;
            }
        });
    }
    for (int t = 0; t < 20; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::shared_lock guard(lock);
                if (first != second) torn = true;
                work();
                if (first != second) torn = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(first, 800);
    EXPECT_EQ(second, 800);
}

// One side holds the lock while the other waits behind it long enough to go
// to sleep: the waiters never get in while it is held, and all get in once it
// is let go.
TEST(StripedRWLockTest, WaitersBehindAHeldLockGetInOnlyOnceItIsLetGo) {
    struct Case {
        const char* name;
        bool holderWrites;
        bool waitersWrite;
        int waiters;
    };
    const Case cases[] = {
        {"writer behind a reader", false, true, 1},
        {"writers behind a reader", false, true, 3},
        {"readers behind a writer", true, false, 20},
        {"writers behind a writer", true, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StripedRWLock lock;
        std::atomic<int> started{0};
        std::atomic<int> inside{0};
        if (c.holderWrites)
            lock.lock();
        else
            lock.lock_shared();
        std::vector<std::thread> waiters;
        for (int w = 0; w < c.waiters; ++w) {
            waiters.emplace_back([&] {
                ++started;
                if (c.waitersWrite) {
                    std::unique_lock guard(lock);
                    ++inside;
                } else {
                    std::shared_lock guard(lock);
                    ++inside;
                }
            });
        }
        // Gives the waiters time to spin out and sleep; none may get in.
        while (started.load() < c.waiters) std::this_thread::yield();
        for (int i = 0; i < 2'000; ++i) std::this_thread::yield();
        EXPECT_EQ(inside.load(), 0);
        if (c.holderWrites)
            lock.unlock();
        else
            lock.unlock_shared();
        for (auto& waiter : waiters) waiter.join();
        EXPECT_EQ(inside.load(), c.waiters);
    }
}

// A lost wake-up leaves a waiter asleep for good. Writers and readers, on
// more threads than there are stripes, hold the lock for nothing, for about
// as long as a waiter spins, or far longer, so that waiters on both sides go
// to sleep and are let go in every order. The test waits for them with a
// generous bound and fails, saying how many never came back, instead of
// hanging.
TEST(StripedRWLockTest, NoWaiterSleepsThroughTheUnlockThatLetsItIn) {
    constexpr int kWriters = 8;
    constexpr int kReaders = 24;
    constexpr int kRounds = 1000;
    struct Shared {
        StripedRWLock lock;
        int64_t first = 0;
        int64_t second = 0;
        std::atomic<bool> torn{false};
        std::mutex finishedMutex;
        std::condition_variable finishedChanged;
        int finished = 0;
    };
    // Owned by the threads too: should one never come back, it is left
    // running with what it uses.
    const auto shared = std::make_shared<Shared>();
    const auto hold = [](int turn) {
        // Every length from none to a few spins' worth, and now and then
        // one far longer.
        const int length = turn % 7 == 0 ? 20'000 : turn * 131 % 3'000;
        volatile int sink = 0;
        for (int i = 0; i < length; ++i) sink = sink + i;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters + kReaders; ++t) {
        threads.emplace_back([shared, hold, t, writes = t < kWriters] {
            for (int round = 0; round < kRounds; ++round) {
                if (writes) {
                    std::unique_lock guard(shared->lock);
                    ++shared->first;
                    hold(round + t);
                    ++shared->second;
                } else {
                    std::shared_lock guard(shared->lock);
                    if (shared->first != shared->second) shared->torn = true;
                    hold(round + t);
                }
            }
            const std::lock_guard finishedLock(shared->finishedMutex);
            ++shared->finished;
            shared->finishedChanged.notify_all();
        });
    }
    std::unique_lock finishedLock(shared->finishedMutex);
    const bool allBack = shared->finishedChanged.wait_for(
        finishedLock, std::chrono::minutes(2), [&] { return shared->finished == kWriters + kReaders; });
    const int stuck = kWriters + kReaders - shared->finished;
    finishedLock.unlock();
    if (!allBack) {
        for (auto& thread : threads) thread.detach();
        FAIL() << stuck << " of " << kWriters + kReaders
               << " threads still wait for the lock after two minutes: a wake-up was lost";
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(shared->torn);
    EXPECT_EQ(shared->first, kWriters * kRounds);
    EXPECT_EQ(shared->second, kWriters * kRounds);
}

}  // namespace
}  // namespace qm
