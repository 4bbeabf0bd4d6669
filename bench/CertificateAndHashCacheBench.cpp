// The identity of an executable on the decision path: a cache hit by the
// message's CDHash and a hit by MD5 (a stat and the bounded MD5 of a 32 MB
// file), from 1 and 8 threads; one save of a 100,000-record baseline; and a
// miss on a sparse file at the hash limit, the most a decision hashes, beside
// one far beyond it, which is not read.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/application-control/CertificateAndHashCache.h"

#include <unistd.h>
#include "bench/BenchLatencies.h"
#include "platform/dispatch/Clock.h"
#include "shared/files/HashUtils.h"
#include "shared/stores/BaselineDB.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "shared/stores/BaselineStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;

struct LoadedCache {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    std::string path = folder / "large-executable";
    std::int64_t size = 32 * 1024 * 1024;
    CDHash cdhash = CDHash::fromHexStrWithoutSizeCheck(std::string(40, 'A'));
    std::unique_ptr<CertificateAndHashCache> cache;

    LoadedCache() {
        {
            std::ofstream file(path, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (int i = 0; i < 32; ++i) {
                for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
                file.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        cache = std::make_unique<CertificateAndHashCache>(std::make_shared<ManualClock>());
        std::promise<bool> loaded;
        cache->loadBaselineStore([&](bool success) { loaded.set_value(success); });
        loaded.get_future().get();
        cache->getExecutableHashInfo(path, size, cdhash, std::nullopt);
        cache->baselineInternalStorage().waitForQueuedChanges();
    }
};

// One cache for all the threads of a run, made before they start and gone
// after they end: a cache kept for the program's life kept its system root in
// force for every benchmark after these, which then read "/etc/passwd" and
// the rest under that root.
std::unique_ptr<LoadedCache> loadedCache;

void loadCache(const benchmark::State&) {
    loadedCache = std::make_unique<LoadedCache>();
}

void unloadCache(const benchmark::State&) {
    loadedCache.reset();
}

void BM_CacheHitByCDHash(benchmark::State& state) {
    LoadedCache& loaded = *loadedCache;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            loaded.cache->getExecutableHashInfo(loaded.path, loaded.size, loaded.cdhash, std::nullopt));
    }
}
BENCHMARK(BM_CacheHitByCDHash)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(loadCache)
    ->Teardown(unloadCache);

void BM_CacheHitByMD5(benchmark::State& state) {
    LoadedCache& loaded = *loadedCache;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            loaded.cache->getExecutableHashInfo(loaded.path, loaded.size, std::nullopt, std::nullopt));
    }
}
BENCHMARK(BM_CacheHitByMD5)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Setup(loadCache)
    ->Teardown(unloadCache);

void BM_BaselineSaveOf100000Records(benchmark::State& state) {
    test::TemporarySystemRoot root;
    const auto db = std::make_shared<BaselineDB>();
    std::promise<bool> loaded;
    db->loadBaselineStore([&](bool success) { loaded.set_value(success); });
    loaded.get_future().get();
    const auto storage = db->baselineStorage();

    CachedBaselineFiles files;
    for (int i = 0; i < 50; ++i)
        files.certs.insert(QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'E')),
                                             "Developer ID Application: Maker " + std::to_string(i), true));
    for (int i = 0; i < 100'000; ++i) {
        const std::string path =
            "/Applications/App" + std::to_string(i % 500) + ".app/Contents/MacOS/exe" + std::to_string(i);
        files.files[path] = {
            path,
            4096 + i,
            {i % 50, (i + 1) % 50},
            MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'A')),
            SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'B')),
            CDHash::fromHexStrWithoutSizeCheck(std::string(40, 'C')),
            BaselineFileIdentity{1, i, 4096 + i, 1'700'000'000'000'000'000, 1'700'000'000'000'000'001}};
    }
    for (auto _ : state) {
        storage->appendFiles(files, {});
        storage->waitUntilAllOperationsAreFinished();
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_BaselineSaveOf100000Records)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration a file never seen, so the cache misses and takes every
// digest afresh: at the limit the whole SHA-256 and the bounded MD5, beyond
// it only the MD5. The files are sparse: read from the page cache's zero
// page, which is what a user's padded copy costs the agent too.
void decisionIdentityOfSparseFile(benchmark::State& state, uint64_t size) {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    CertificateAndHashCache cache(std::make_shared<ManualClock>());
    std::vector<double> samples;
    int64_t fileNumber = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = folder / ("program-" + std::to_string(fileNumber++));
        { std::ofstream(path, std::ios::binary) << "program head"; }
        if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) state.SkipWithError("truncate");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            cache.getExecutableHashInfo(path, static_cast<int64_t>(size), std::nullopt, std::nullopt));
        samples.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    // Beyond the limit the file is not read: no rate to tell.
    if (size <= static_cast<uint64_t>(HashUtils::decisionHashLimit))
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    qm::benchmarks::reportPercentiles(state, samples);
}

void BM_DecisionIdentityAtTheHashLimit(benchmark::State& state) {
    decisionIdentityOfSparseFile(state, static_cast<uint64_t>(HashUtils::decisionHashLimit));
}
BENCHMARK(BM_DecisionIdentityAtTheHashLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_DecisionIdentityFarBeyondTheHashLimit(benchmark::State& state) {
    decisionIdentityOfSparseFile(state, uint64_t{200} << 30);
}
BENCHMARK(BM_DecisionIdentityFarBeyondTheHashLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
