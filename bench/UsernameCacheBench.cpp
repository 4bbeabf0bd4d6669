/*
 * Times lookups in one username cache, once with uids its database lists and once with uids it
 * lacks. Both benchmarks and all their threads go through benchCache(), so whatever the cache
 * keeps from one run is there for the next.
 */
#include <benchmark/benchmark.h>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace {

// A database of 500 accounts, uids 500 to 999.
class BenchPasswordDatabase : public qm::QMPasswordDatabase {
  public:
    std::vector<qm::QMPasswordEntry> allEntries() const override {
        std::vector<qm::QMPasswordEntry> entries;
        for (std::uint32_t uid = 500; uid < 1000; ++uid)
            entries.push_back({uid, "user" + std::to_string(uid), "/home/user" + std::to_string(uid)});
        return entries;
    }
    // Finds nothing even for 500 to 999, so this database gives out names only through
    // allEntries().
    std::optional<qm::QMPasswordEntry> entryForUid(std::uint32_t) const override { return std::nullopt; }
};

qm::QMUsernameCache& benchCache() {
    // Built on the first call; the language makes threads that arrive together wait for that one
    // construction.
    static qm::QMUsernameCache cache(std::make_shared<BenchPasswordDatabase>(), qm::currentClock());
    return cache;
}

// A known id: the authorization path's common case, from several threads.
void BM_UsernameCacheHit(benchmark::State& state) {
    auto& cache = benchCache();
    // Starts threads 7 uids apart, so thread 7 begins at 549.
    std::uint32_t uid = 500 + static_cast<std::uint32_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.getUsername(uid));
        uid = uid == 999 ? 500 : uid + 1;
    }
}
BENCHMARK(BM_UsernameCacheHit)->Threads(1)->Threads(4)->Threads(8);

// Ids that no account has, all different: a storm of unknown owners.
void BM_UsernameCacheUnknownStorm(benchmark::State& state) {
    auto& cache = benchCache();
    // Thread 3 starts at 3,100,000; ranges stay apart for a thread's first million lookups.
    std::uint32_t uid = 100'000 + static_cast<std::uint32_t>(state.thread_index()) * 1'000'000;
    for (auto _ : state) benchmark::DoNotOptimize(cache.getUsername(uid++));
}
BENCHMARK(BM_UsernameCacheUnknownStorm)->Threads(1)->Threads(4);

}  // namespace
