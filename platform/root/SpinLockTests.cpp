#include "platform/root/SpinLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(SpinLock, TryLockFailsWhileHeldAndSucceedsOnceLetGo) {
    SpinLock lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
    other.join();
    lock.unlock();
    std::unique_lock held(lock, std::try_to_lock);
    EXPECT_TRUE(held.owns_lock());
}

// More threads than processors, so holders are preempted while others
// spin: every increment of a plain counter under the lock must survive, and
// no two threads may ever be inside at once.
TEST(SpinLock, ThreadsTakingItInTurnNeverOverlapAndLoseNoWrite) {
    SpinLock lock;
    std::uint64_t counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    const int threads = static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
    constexpr int kRounds = 20'000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const std::lock_guard held(lock);
                if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlapped = true;
                ++counter;
                inside.fetch_sub(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, static_cast<std::uint64_t>(threads) * kRounds);
}

}  // namespace
}  // namespace qm
