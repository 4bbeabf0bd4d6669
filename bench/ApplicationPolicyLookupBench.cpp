// The policy lookup on the decision path: uncached lookups by hash with
// 10,000 to 1,000,000 files, with 0, 100 and 1,000 pattern files beside
// 20,000 hashed ones, a cached lookup, from 1 and 8 readers; the index build
// for 100,000 files; and the memory the store keeps for 100,000 files.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchLatencies.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"

namespace {

using namespace qm;

std::string hexOf(int64_t value, size_t width) {
    std::string text(width, '0');
    for (size_t i = width; i-- > 0 && value > 0; value /= 16) text[i] = "0123456789ABCDEF"[value % 16];
    return text;
}

// A hashed file; as decoded from the server it also names the literal path
// the file was seen at.
QMApplicationFile hashFile(int64_t n, bool withPath) {
    const std::string name = "App" + std::to_string(n);
    return QMApplicationFile(
        n, "apps", withPath ? "/Applications/" + name + ".app/Contents/MacOS/" + name : "", hexOf(n, 64),
        QMCertificateData(), "", "app-" + std::to_string(n % 500), "", -1, -1, QMTransactionType::add, 0);
}

// Patterns that never match the benchmark's executable, as most do not.
QMApplicationFile patternFile(int64_t n) {
    return QMApplicationFile(n, "apps", "/Applications/Tool" + std::to_string(n) + "*.app/*", "",
                             QMCertificateData(), "", "app-" + std::to_string(n % 500), "", -1, -1,
                             QMTransactionType::add, 0);
}

std::vector<QMApplicationPolicy> policies() {
    std::vector<QMApplicationPolicy> list;
    for (int n = 0; n < 500; ++n)
        list.emplace_back(std::to_string(n), std::nullopt, "policy", "app-" + std::to_string(n),
                          "application", QMPolicyActionIdStr::deny,
                          std::vector<QMApplicationPolicySchedule>{}, std::vector<std::string>{}, "app",
                          QMMonitorOnly::secure, true, 1, std::nullopt, std::nullopt, std::nullopt, false,
                          false, true, std::nullopt);
    return list;
}

std::vector<QMApplicationFile> files(int64_t hashed, int64_t patterns, bool withPaths = false) {
    std::vector<QMApplicationFile> list;
    list.reserve(static_cast<size_t>(hashed + patterns));
    for (int64_t n = 0; n < hashed; ++n) list.push_back(hashFile(n, withPaths));
    for (int64_t n = 0; n < patterns; ++n) list.push_back(patternFile(hashed + n));
    return list;
}

PolicyApplicationInfo executable(int64_t hashNumber) {
    PolicyApplicationInfo info;
    info.path = "/usr/local/bin/tool";
    info.username = "alice";
    info.launchingProcessPath = "/bin/zsh";
    info.executableHashInfo =
        QMExecutableHashInfo(std::nullopt, SHA256Hash::fromHexStr(hexOf(hashNumber, 64)));
    return info;
}

// One store per configuration, shared by the threads of a run.
ApplicationPolicyInternalStorage& storeWith(int64_t hashed, int64_t patterns) {
    static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<ApplicationPolicyInternalStorage>> stores;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& store = stores[{hashed, patterns}];
    if (!store) {
        store = std::make_unique<ApplicationPolicyInternalStorage>();
        store->setPolicies(policies(), files(hashed, patterns), {}, {});
    }
    return *store;
}

// Elevation lookups never read the decision cache: each one is a full lookup.
void BM_PolicyLookupUncached(benchmark::State& state) {
    auto& store = storeWith(state.range(0), state.range(1));
    const PolicyApplicationInfo info = executable(state.range(0) / 2);
    qm::benchmarks::Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            return store.policiesQueue().sync(
                [&] { return store.getPolicyDecision(info, true).policyActionId; });
        });
    }
}
BENCHMARK(BM_PolicyLookupUncached)
    ->ArgsProduct({{10'000, 20'000, 100'000, 1'000'000}, {0}})
    ->Args({20'000, 100})
    ->Args({20'000, 1'000})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_PolicyLookupCached(benchmark::State& state) {
    auto& store = storeWith(20'000, 100);
    const PolicyApplicationInfo info = executable(1234);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            store.policiesQueue().sync([&] { return store.getPolicyDecision(info, false).policyActionId; }));
    }
}
BENCHMARK(BM_PolicyLookupCached)->Threads(1)->Threads(8)->UseRealTime();

void BM_PolicyIndexBuild100k(benchmark::State& state) {
    const auto source = files(99'000, 1'000);
    const auto policyList = policies();
    ApplicationPolicyInternalStorage store;
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = source;
        state.ResumeTiming();
        store.setPolicies(policyList, std::move(copy), {}, {});
    }
}
BENCHMARK(BM_PolicyIndexBuild100k)->Unit(benchmark::kMillisecond);

// The heap in use, large blocks the allocator maps on their own included:
// the store's lists and tables are such blocks, at least until the allocator
// raises its threshold.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap the store keeps for 100,000 files (99,000 hashed, 1,000 patterns),
// files included, once the caller's lists are gone; argument 1 gives the
// hashed files their literal paths as the server sends them.
void BM_PolicyStoreMemory100k(benchmark::State& state) {
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = heapInUse();
        auto store = std::make_unique<ApplicationPolicyInternalStorage>();
        store->setPolicies(policies(), files(99'000, 1'000, state.range(0) == 1), {}, {});
        const size_t after = heapInUse();
        state.counters["store_MB"] = static_cast<double>(after - before) / 1e6;
        state.counters["bytes_per_file"] = static_cast<double>(after - before) / 100'000.0;
    }
}
BENCHMARK(BM_PolicyStoreMemory100k)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
