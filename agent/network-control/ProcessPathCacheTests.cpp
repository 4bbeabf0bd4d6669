/*
 * Tests the path cache for lookup by exact pid and version, forgetting by pid, the bound on a
 * shard, and whole answers under concurrent use. The first two tests pick pids by their remainder
 * modulo kShards, which decides the shard an entry lands in.
 */
#include "agent/network-control/ProcessPathCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(ProcessPathCache, AnEntryAnswersOnlyForItsPidAndVersionUntilItsPidIsForgotten) {
    ProcessPathCache cache;
    cache.remember(100, 1, "/usr/bin/curl");
    cache.remember(100, 2, "/usr/bin/ssh");
    cache.remember(116, 1, "/bin/zsh");  // the same shard as pid 100

    EXPECT_EQ(cache.find(100, 1), "/usr/bin/curl");
    EXPECT_EQ(cache.find(100, 2), "/usr/bin/ssh");
    EXPECT_EQ(cache.find(100, 3), std::nullopt);
    EXPECT_EQ(cache.find(101, 1), std::nullopt);

    // 100 and 116 both leave 4 modulo 16, so this has to drop both versions of pid 100 and spare a
    // neighbour in the same shard.
    cache.forget(100);
    EXPECT_EQ(cache.find(100, 1), std::nullopt);
    EXPECT_EQ(cache.find(100, 2), std::nullopt);
    EXPECT_EQ(cache.find(116, 1), "/bin/zsh");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ProcessPathCache, AFullShardStartsAfreshInsteadOfGrowing) {
    ProcessPathCache cache;
    // Multiples of kShards all fall into shard 0, so 256 of them fill that one shard while the
    // rest stay empty.
    const auto pid = [](size_t n) { return static_cast<pid_t>(n * ProcessPathCache::kShards); };
    for (size_t n = 0; n < ProcessPathCache::kEntriesPerShard; ++n) cache.remember(pid(n), 1, "/bin/p");
    EXPECT_EQ(cache.size(), ProcessPathCache::kEntriesPerShard);
    // Finds 256 entries, so the shard is cleared first and the count drops from 256 to 1.
    cache.remember(pid(ProcessPathCache::kEntriesPerShard), 1, "/bin/last");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find(pid(ProcessPathCache::kEntriesPerShard), 1), "/bin/last");
    EXPECT_EQ(cache.find(pid(0), 1), std::nullopt);
}

// Readers while another thread replaces entries, forgets pids and fills
// shards past their bound (each shard sees about 310 pids): every answer is
// the path remembered for that pid and version, or none.
TEST(ProcessPathCache, ReadersDuringReplacementAndEvictionSeeWholeAnswers) {
    ProcessPathCache cache;
    constexpr pid_t kPids = 5000;
    // The path spells out its pid and version, so a reader can recognise an answer that belongs to
    // another entry.
    const auto pathOf = [](pid_t pid, uint32_t version) {
        return "/programs/" + std::to_string(pid) + "/" + std::to_string(version);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int reader = 0; reader < 4; ++reader) {
        threads.emplace_back([&, reader] {
            for (int i = 0; !stop.load(); ++i) {
                const pid_t pid = (i * 7 + reader) % kPids;
                const uint32_t version = static_cast<uint32_t>(i % 3);
                // Finding nothing is fine here, since entries are cleared and forgotten all along;
                // only a differing path counts as wrong.
                if (const auto path = cache.find(pid, version); path && *path != pathOf(pid, version))
                    ++wrong;
            }
        });
    }
    std::thread writer([&] {
        for (int round = 0; round < 20; ++round) {
            // 5000 pids over 16 shards make 312 or 313 new keys per shard and round, above the
            // bound of 256, so each round clears every shard at least once.
            for (pid_t pid = 0; pid < kPids; ++pid)
                cache.remember(pid, static_cast<uint32_t>(round % 3),
                               pathOf(pid, static_cast<uint32_t>(round % 3)));
            for (pid_t pid = 0; pid < kPids; pid += 5) cache.forget(pid);
        }
    });
    writer.join();
    stop = true;
    // The readers use cache and wrong by reference, so they must be joined before the result is
    // read and the locals go.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qm
