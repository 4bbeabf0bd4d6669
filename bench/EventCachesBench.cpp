#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/reporting/BlockedStorage.h"
#include "agent/reporting/EventsCacheManager.h"
#include "agent/reporting/testing/ReportingFixtures.h"
#include "agent/stores/DoNotShowPersistentStorage.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using qm::CachePermitEvent;
using qm::PermitEventsCache;

std::string executablePath(int64_t index) {
    return "/Applications/App" + std::to_string(index) + ".app/Contents/MacOS/App";
}

CachePermitEvent permit(int64_t index) {
    return CachePermitEvent::applicationControl(executablePath(index), "alice",
                                                "0123456789ABCDEF0123456789ABCDEF01234567");
}

// One permitted-application cache per size, filled once and kept for every
// run, as the agent's cache is after a day of launches.
PermitEventsCache& filledPermitCache(int64_t entries) {
    static std::mutex mutex;
    static std::map<int64_t, std::unique_ptr<PermitEventsCache>> caches;
    std::lock_guard lock(mutex);
    auto& cache = caches[entries];
    if (!cache) {
        cache = std::make_unique<PermitEventsCache>("com.quillmark.bench.permit-application", 100'000'000);
        for (int64_t i = 0; i < entries; ++i) cache->insert(executablePath(i), permit(i));
    }
    return *cache;
}

}  // namespace

// A repeated launch answered from the permitted cache: key and value of a
// stored decision (hit) or of a program never seen (miss). Each probe builds
// its value, as a monitor does.
static void BM_PermitCacheProbe(benchmark::State& state, bool hit) {
    const int64_t entries = state.range(0);
    static PermitEventsCache* cache;
    if (state.thread_index() == 0) cache = &filledPermitCache(entries);
    int64_t next = state.thread_index() * 7919;
    int64_t found = 0;
    for (auto _ : state) {
        const int64_t index = hit ? next++ % entries : entries + next++;
        found += cache->contains(executablePath(index), permit(index));
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_PermitCacheProbe, hit, true)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PermitCacheProbe, miss, false)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();

// A repeated blocked launch: a lookup value (which reads the clock) finds the
// shared stored value, whose answer the monitor then reads.
static void BM_BlockedCacheHit(benchmark::State& state) {
    using Value = qm::CacheApplicationControlBlockEvent;
    constexpr int64_t kEntries = 10'000;
    static std::unique_ptr<qm::BlockEventsCache<Value>> cache;
    if (state.thread_index() == 0) {
        cache = std::make_unique<qm::BlockEventsCache<Value>>("com.quillmark.bench.blocked-application",
                                                              50'000'000);
        for (int64_t i = 0; i < kEntries; ++i) {
            cache->insert(executablePath(i),
                          qm::SharedCacheValue<Value>::make(
                              qm::CacheEvent::Date(), qm::test::fixtureProcessEvent(executablePath(i)),
                              qm::QMESAccessType::block, qm::QMMonitorOnly::secure, true));
        }
    }
    const auto hash = qm::CDHash::fromHexStrWithoutSizeCheck(qm::test::kFixtureCDHash);
    int64_t next = state.thread_index() * 7919;
    int64_t blocked = 0;
    for (auto _ : state) {
        const auto path = executablePath(next++ % kEntries);
        const auto stored = cache->getCachedValue(path, qm::SharedCacheValue<Value>::make(hash, "u", path));
        blocked += stored && (*stored)->accessType() == qm::QMESAccessType::block;
    }
    benchmark::DoNotOptimize(blocked);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockedCacheHit)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// New permitted programs once the cache is full: every insert evicts.
static void BM_PermitCacheInsertAtCostLimit(benchmark::State& state) {
    // About 10,000 entries of 80 units each fit.
    PermitEventsCache cache("com.quillmark.bench.permit-full", 800'000);
    int64_t index = 0;
    for (; index < 20'000; ++index) cache.insert(executablePath(index), permit(index));
    for (auto _ : state) {
        cache.insert(executablePath(index), permit(index));
        ++index;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PermitCacheInsertAtCostLimit);

// A program blocked in a loop, once the list is full: each add drops the oldest.
static void BM_BlockedStorageAddWhenFull(benchmark::State& state) {
    qm::BlockedStorage storage;
    qm::NotificationFileInfo info(qm::test::fixtureProcessEvent("/loop"));
    int64_t index = 0;
    for (; index < 1000; ++index) {
        info.setDateTime(std::to_string(index));
        storage.add(info);
    }
    for (auto _ : state) {
        info.setDateTime(std::to_string(index++));
        storage.add(info);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockedStorageAddWhenFull);

// The check before a notification, over 10,000 entries, for an item that
// matches none of them (the whole list is scanned).
static void BM_DoNotShowContains(benchmark::State& state) {
    qm::Logger::Scoped logger(std::make_shared<qm::test::RecordingLogger>());
    qm::test::TemporaryDirectory directory;
    const auto container = qm::QMPersistentContainer::load(*qm::QMStoreModel::named(qm::policyModelName),
                                                           directory / "policy.db", false);
    qm::DoNotShowPersistentStorage storage(container, std::make_shared<qm::QMStoreOperationQueue>());
    storage.performOnBackgroundContext([](qm::QMStoreContext& context) {
        for (int i = 0; i < 10'000; ++i) {
            context.execute(
                "INSERT INTO \"DoNotShowItem\" (\"path\", \"username\", \"processPath\", \"actionType\", "
                "\"actionId\") VALUES (?, ?, ?, ?, ?)",
                {executablePath(i), "alice", "/bin/zsh", i % 2 ? "execute" : "read", 3});
        }
        context.save();
    });
    storage.fetch();
    const std::string path = executablePath(20'000);
    int64_t found = 0;
    for (auto _ : state)
        found += storage.contains(qm::QMEventActionType::execute, qm::QMPolicyActionId::denyWithRequest, path,
                                  "bob", "/bin/zsh");
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoNotShowContains);
