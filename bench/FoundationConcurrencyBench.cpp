#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/root/ProcessWide.h"
#include "shared/foundation/QMMachDeadlineTimer.h"
#include "shared/foundation/QMValueCache.h"
#include "shared/foundation/QMValueSetCache.h"
#include "shared/foundation/SyncOrderedSet.h"

using namespace std::chrono_literals;

namespace {

constexpr int kKeys = 10'000;

std::vector<std::string> makeKeys(const char* prefix, int count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (int i = 0; i < count; ++i) keys.push_back(prefix + std::to_string(i) + "/Contents/MacOS/Executable");
    return keys;
}

const std::vector<std::string>& cacheKeys() {
    static const auto keys = makeKeys("/Applications/Application", kKeys);
    return keys;
}

struct Decision {
    int64_t action;
    bool operator==(const Decision&) const = default;
    int64_t valueInMemorySize() const { return 64; }
};

struct DecisionHash {
    size_t operator()(const Decision& decision) const { return std::hash<int64_t>{}(decision.action); }
};

// One writer storing decisions back to back while the benchmark threads read.
class Writer {
  public:
    template <class Store>
    explicit Writer(Store store)
        : thread_([this, store] {
              for (uint64_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) store(i);
          }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

using DecisionCache = qm::QMValueCache<std::string, Decision>;
using DecisionSetCache = qm::QMValueSetCache<std::string, Decision, std::hash<std::string>, DecisionHash>;

// The decision cache: one value per key, looked up from every monitor queue
// while one writer keeps storing new decisions.
static void BM_ValueCacheLookupWithOneWriter(benchmark::State& state) {
    static std::unique_ptr<DecisionCache> cache;
    static std::unique_ptr<Writer> writer;
    const auto& keys = cacheKeys();
    if (state.thread_index() == 0) {
        cache = std::make_unique<DecisionCache>("com.quillmark.bench.decisions", 50'000'000);
        for (int i = 0; i < kKeys; ++i) cache->insert(keys[i], Decision{i});
        writer = std::make_unique<Writer>(
            [&keys](uint64_t i) { cache->insert(keys[i % kKeys], Decision{int64_t(i % kKeys)}); });
    }
    uint64_t next = static_cast<uint64_t>(state.thread_index()) * 7919;
    int64_t hits = 0;
    for (auto _ : state) {
        const auto& key = keys[next++ % kKeys];
        hits += cache->contains(key, Decision{int64_t(next % kKeys)});
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        writer.reset();
        cache.reset();
    }
}
BENCHMARK(BM_ValueCacheLookupWithOneWriter)->Threads(1)->Threads(8)->UseRealTime();

// A process-wide service as every decision asks for it: the clock, the disk
// tracker, the user names, read on every monitor queue at once.
struct BenchService {
    int64_t value = 1;
};
constinit qm::ProcessWide<BenchService> benchService([] { return std::make_shared<BenchService>(); });

static void BM_ProcessWideGet(benchmark::State& state) {
    int64_t sum = 0;
    for (auto _ : state) sum += benchService.get()->value;
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessWideGet)->Threads(1)->Threads(8)->UseRealTime();

// The event caches: a set of values per key behind a concurrent queue.
static void BM_ValueSetCacheLookupWithOneWriter(benchmark::State& state) {
    static std::unique_ptr<DecisionSetCache> cache;
    static std::unique_ptr<Writer> writer;
    const auto& keys = cacheKeys();
    if (state.thread_index() == 0) {
        cache = std::make_unique<DecisionSetCache>("com.quillmark.bench.events", 200'000'000);
        for (int i = 0; i < kKeys; ++i) cache->insert(keys[i], Decision{i % 16});
        writer = std::make_unique<Writer>(
            [&keys](uint64_t i) { cache->insert(keys[i % kKeys], Decision{int64_t(i % 16)}); });
    }
    uint64_t next = static_cast<uint64_t>(state.thread_index()) * 7919;
    int64_t hits = 0;
    for (auto _ : state) {
        const auto& key = keys[next++ % kKeys];
        hits += cache->contains(key, Decision{int64_t(next % 16)});
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        writer.reset();
        cache.reset();
    }
}
BENCHMARK(BM_ValueSetCacheLookupWithOneWriter)->Threads(1)->Threads(8)->UseRealTime();

// The event reporter's queue: 100,000 distinct events appended.
static void BM_SyncOrderedSetAppend100k(benchmark::State& state) {
    const auto events = makeKeys("/Users/someone/Downloads/Installer", 100'000);
    for (auto _ : state) {
        qm::SyncOrderedSet<std::string> set;
        for (const auto& event : events) set.append(event);
        benchmark::DoNotOptimize(set.count());
        state.PauseTiming();  // the teardown is not the subject
        { auto drop = set.getAllAndRemove(); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_SyncOrderedSetAppend100k)->Unit(benchmark::kMillisecond);

// One upload batch: the first 2,000 of 100,000 queued events.
static void BM_SyncOrderedSetTake2000At100k(benchmark::State& state) {
    const auto events = makeKeys("/Users/someone/Downloads/Installer", 100'000);
    qm::SyncOrderedSet<std::string> set;
    for (const auto& event : events) set.append(event);
    for (auto _ : state) {
        auto batch = set.prefixAndRemove(2'000);
        benchmark::DoNotOptimize(batch.data());
        state.PauseTiming();  // put the batch back at the end, keeping 100,000 queued
        for (auto& event : batch) set.append(std::move(event));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2'000);
}
BENCHMARK(BM_SyncOrderedSetTake2000At100k)->Unit(benchmark::kMicrosecond);

// The Endpoint Security layer's guard: one deadline timer per authorization
// message, started at once and destroyed when the answer went out in time.
static void BM_MachDeadlineTimerStartAndDestroy100k(benchmark::State& state) {
    constexpr int kTimers = 100'000;
    std::vector<std::unique_ptr<qm::QMMachDeadlineTimer>> timers;
    timers.reserve(kTimers);
    for (auto _ : state) {
        const auto deadline = qm::DispatchTime::now() + 59s;
        for (int i = 0; i < kTimers; ++i) {
            timers.push_back(
                std::make_unique<qm::QMMachDeadlineTimer>(deadline + std::chrono::microseconds(i), [] {}));
            timers.back()->start();
        }
        timers.clear();
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_MachDeadlineTimerStartAndDestroy100k)->Unit(benchmark::kMillisecond);
