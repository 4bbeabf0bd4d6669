#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

}  // namespace
}  // namespace qm
