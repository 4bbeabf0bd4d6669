#include "agent/endpoint-security/QMESLazy.h"

#include <gtest/gtest.h>

#include <atomic>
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
