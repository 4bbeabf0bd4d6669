#include "agent/endpoint-security/QMESLazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(ESLazy, ManyFirstReadersReadOnceAndAllSeeTheValue) {
    for (int round = 0; round < 50; ++round) {
        QMESLazy<std::string> lazy;
        std::atomic<int> reads{0};
        std::atomic<bool> go{false};
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                seen[i] = lazy.get([&] {
                    ++reads;
                    return std::string("/usr/bin/tool");
                });
            });
        }
        go.store(true);
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(reads.load(), 1);
        for (const auto& value : seen) EXPECT_EQ(value, "/usr/bin/tool");
    }
}

// Readers that come while the first read is under way wait for it, and are
// woken only through the mark they leave: when that read fails, one of them
// reads in its place and the rest see its value.
TEST(ESLazy, ReadersWaitingOnAReadThatFailsAreWokenAndOneOfThemReads) {
    for (int round = 0; round < 50; ++round) {
        QMESLazy<std::string> lazy;
        constexpr int kWaiters = 6;
        std::atomic<int> entered{0};
        std::atomic<int> reads{0};
        std::thread first([&] {
            EXPECT_THROW(lazy.get([&]() -> std::string {
                ++reads;
                // Keep the read under way until every other reader has come.
                while (entered.load() < kWaiters) std::this_thread::yield();
                throw std::runtime_error("gone");
            }),
                         std::runtime_error);
        });
        while (reads.load() == 0) std::this_thread::yield();
        std::vector<std::string> seen(kWaiters);
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&, i] {
                ++entered;
                seen[i] = lazy.get([&] {
                    ++reads;
                    return std::string("/usr/bin/tool");
                });
            });
        first.join();
        for (auto& waiter : waiters) waiter.join();
        EXPECT_EQ(reads.load(), 2);
        for (const auto& value : seen) EXPECT_EQ(value, "/usr/bin/tool");
    }
}

// A reader that marks the field as awaited just as the read ends is still
// woken, whether the read succeeds or fails and hands over to a waiter: in
// round after round of readers arriving together, every one of them ends
// with the value, within a bound far beyond what a round takes.
TEST(ESLazy, ReadersMarkingTheFieldAsTheReadEndsAreAllWoken) {
    struct Round {
        QMESLazy<int> lazy;
        std::atomic<bool> go{false};
        std::atomic<int> reads{0};
        std::mutex mutex;
        std::condition_variable ended;
        int finished = 0;
    };
    constexpr int kRounds = 1000;
    constexpr int kReaders = 4;
    for (int round = 0; round < kRounds; ++round) {
        const bool firstReadFails = round % 2 == 1;
        auto shared = std::make_shared<Round>();
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back([shared, firstReadFails, round] {
                while (!shared->go.load()) {
                }
                for (;;) {
                    try {
                        const int value = shared->lazy.get([&] {
                            const int read = ++shared->reads;
                            // Reads of different lengths end at different
                            // points of the others' arrival.
                            for (int spin = 0; spin < round % 64 * 8; ++spin)
                                std::atomic_signal_fence(std::memory_order_seq_cst);
                            if (firstReadFails && read == 1) throw std::runtime_error("gone");
                            return 7;
                        });
                        EXPECT_EQ(value, 7);
                        break;
                    } catch (const std::runtime_error&) {
                    }
                }
                std::lock_guard lock(shared->mutex);
                ++shared->finished;
                shared->ended.notify_all();
            });
        shared->go = true;
        bool allEnded;
        {
            std::unique_lock lock(shared->mutex);
            allEnded = shared->ended.wait_for(lock, std::chrono::seconds(60),
                                              [&] { return shared->finished == kReaders; });
        }
        if (!allEnded) {
            // A reader left asleep: it keeps the round it waits on.
            for (auto& reader : readers) reader.detach();
            FAIL() << "a reader was never woken in round " << round;
        }
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(shared->reads.load(), firstReadFails ? 2 : 1);
    }
}

TEST(ESLazy, AFailedReadIsTriedAgainAndASetValueIsNeverRead) {
    QMESLazy<int> lazy;
    EXPECT_THROW(lazy.get([]() -> int { throw std::runtime_error("gone"); }), std::runtime_error);
    EXPECT_EQ(lazy.get([] { return 7; }), 7);
    EXPECT_EQ(lazy.get([] { return 8; }), 7);

    QMESLazy<int> assigned;
    assigned.set(3);
    EXPECT_EQ(assigned.get([]() -> int { throw std::logic_error("read after set"); }), 3);
}

}  // namespace
}  // namespace qm
