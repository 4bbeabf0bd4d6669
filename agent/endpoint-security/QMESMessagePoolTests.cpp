#include "agent/endpoint-security/QMESMessagePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/root/AddressSanitizer.h"
#if QM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace qm {
namespace {

// No message wrapper and no other test uses blocks of this size.
constexpr std::size_t kUnusedSize = 500;  // the largest size the pool keeps

// Blocks are made on one thread and let go of on another, as messages are:
// the next round on the making thread is served from the blocks given back,
// not from the heap.
TEST(ESMessagePool, BlocksLetGoOfOnAnotherThreadServeTheNextRoundOfTheThreadThatMadeThem) {
    if (!QMESMessagePool::kReusesBlocks) GTEST_SKIP() << "blocks come from the heap in this build";
    constexpr int kBlocks = 64;
    std::vector<void*> first, second;
    std::thread maker([&] {
        for (int i = 0; i < kBlocks; ++i) first.push_back(QMESMessagePool::allocate(kUnusedSize));
        std::thread([&] {
            for (void* block : first) QMESMessagePool::deallocate(block, kUnusedSize);
        }).join();
        for (int i = 0; i < kBlocks; ++i) second.push_back(QMESMessagePool::allocate(kUnusedSize));
        for (void* block : second) QMESMessagePool::deallocate(block, kUnusedSize);
    });
    maker.join();
    EXPECT_EQ(std::set<void*>(first.begin(), first.end()), std::set<void*>(second.begin(), second.end()));
}

// A thread that ends with blocks in its cache gives them back: the next
// thread that makes messages is served from them, not from the heap.
TEST(ESMessagePool, BlocksCachedByAThreadThatEndsServeOtherThreads) {
    if (!QMESMessagePool::kReusesBlocks) GTEST_SKIP() << "blocks come from the heap in this build";
    constexpr std::size_t kSize = 300;  // a size no message wrapper and no other test uses
    constexpr int kBlocks = 32;
    std::vector<void*> made, again;
    std::thread([&] {
        for (int i = 0; i < kBlocks; ++i) made.push_back(QMESMessagePool::allocate(kSize));
    }).join();
    for (void* block : made) QMESMessagePool::deallocate(block, kSize);
    // Takes every block given back into its cache, uses one, and ends.
    std::thread([&] { QMESMessagePool::deallocate(QMESMessagePool::allocate(kSize), kSize); }).join();
    std::thread([&] {
        for (int i = 0; i < kBlocks; ++i) again.push_back(QMESMessagePool::allocate(kSize));
        for (void* block : again) QMESMessagePool::deallocate(block, kSize);
    }).join();
    EXPECT_EQ(std::set<void*>(made.begin(), made.end()), std::set<void*>(again.begin(), again.end()));
}

// Makers and takers of every size side by side: each block keeps what its
// maker wrote until its taker gives it back, sizes past the pool's come from
// the heap, and shared pointers made with the allocator count and free as
// usual.
TEST(ESMessagePool, BlocksPassedBetweenManyThreadsKeepTheirContents) {
    constexpr int kMakers = 4;
    constexpr int kPerMaker = 4000;
    const std::vector<std::size_t> sizes = {1, 40, 64, 65, 120, 152, 256, 448, 513, 4096};
    struct Made {
        unsigned char* block;
        std::size_t size;
        unsigned char fill;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Made> passed;
    int makersLeft = kMakers;
    std::vector<std::thread> threads;
    for (int m = 0; m < kMakers; ++m)
        threads.emplace_back([&, m] {
            for (int i = 0; i < kPerMaker; ++i) {
                const std::size_t size = sizes[(i + m) % sizes.size()];
                const auto fill = static_cast<unsigned char>(i * kMakers + m);
                auto* block = static_cast<unsigned char*>(QMESMessagePool::allocate(size));
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
                std::memset(block, fill, size);
                std::lock_guard lock(mutex);
                passed.push_back({block, size, fill});
                ready.notify_one();
            }
            std::lock_guard lock(mutex);
            --makersLeft;
            ready.notify_all();
        });
    std::atomic<int> damaged{0};
    for (int t = 0; t < kMakers; ++t)
        threads.emplace_back([&] {
            for (;;) {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !passed.empty() || makersLeft == 0; });
                if (passed.empty()) return;
                const Made made = passed.front();
                passed.pop_front();
                lock.unlock();
                if (std::any_of(made.block, made.block + made.size,
                                [&](unsigned char byte) { return byte != made.fill; }))
                    ++damaged;
                QMESMessagePool::deallocate(made.block, made.size);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(damaged.load(), 0);

    auto shared = std::allocate_shared<std::vector<int>>(QMESMessageAllocator<std::vector<int>>(), 3, 7);
    std::weak_ptr<std::vector<int>> watched = shared;
    auto copy = shared;
    shared.reset();
    EXPECT_EQ(*copy, (std::vector<int>{7, 7, 7}));
    copy.reset();
    EXPECT_TRUE(watched.expired());
}

// A message wrapper used after its last release must still be caught where
// AddressSanitizer watches: a block let go of is freed memory there, not a
// block kept whole for the next message. Only such a build can tell, so only
// there is this test built.
#if QM_ADDRESS_SANITIZER
TEST(ESMessagePool, UseAfterReleaseStaysVisibleToAddressSanitizer) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{64}, std::size_t{200}, kUnusedSize}) {
        void* block = QMESMessagePool::allocate(size);
        EXPECT_FALSE(__asan_address_is_poisoned(block)) << size;
        QMESMessagePool::deallocate(block, size);
        EXPECT_TRUE(__asan_address_is_poisoned(block)) << size;
    }
    auto shared = std::allocate_shared<std::vector<int>>(QMESMessageAllocator<std::vector<int>>(), 3, 7);
    const void* object = shared.get();
    shared.reset();
    EXPECT_TRUE(__asan_address_is_poisoned(object));
}
#endif

}  // namespace
}  // namespace qm
