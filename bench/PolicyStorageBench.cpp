/*
 * Times writing a whole set of application files to a store on disk and reading it back. Each
 * benchmark function makes its own StorageFixture, so it starts from a new store, and fills it
 * with the repeatable rows of organisationFiles. Replacements run through the fixture's operation
 * queue, so both benchmarks wait for that queue before they rely on the result.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchDoubles.h"
#include "shared/base/Logger.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace qm;

using qm::benchmarks::DiscardingLogger;

// An organisation's application files: a few hundred applications and
// certificates, a path pattern each, a third with a launching process.
std::vector<QMApplicationFile> organisationFiles(int count) {
    std::vector<QMApplicationFile> files;
    files.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // Pads the index to 64 characters, so each hash is distinct: 1234 becomes sixty A's
        // followed by "1234".
        std::string hash = std::string(64 - n.size(), 'A') + n;
        // File 1234 belongs to Product234 and app-234, is signed by Maker 34 and has no launching
        // process, as 1234 leaves 1 when divided by 3.
        files.emplace_back(
            i, "apps", "/Applications/Product" + std::to_string(i % 500) + ".app/Contents/MacOS/*", hash,
            QMCertificateData(SHA256Hash(), "Developer ID Application: Maker " + std::to_string(i % 300),
                              true),
            i % 3 == 0 ? "/usr/bin/open" : "", "app-" + std::to_string(i % 500), "", -1, -1,
            QMTransactionType::add, 0);
    }
    return files;
}

// Member order matters: the storage needs the directory and the queue when it is built, and is
// destroyed before them.
struct StorageFixture {
    test::TemporaryDirectory directory;
    Logger::Scoped quiet{std::make_shared<DiscardingLogger>()};
    std::shared_ptr<QMStoreOperationQueue> queue = std::make_shared<QMStoreOperationQueue>();
    ApplicationFilesPersistentStorage storage{
        QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "store.db", false),
        queue};
};

// One replacement of every file in one transaction, as after a full download.
void storeApplicationFiles(benchmark::State& state) {
    StorageFixture fixture;
    const auto files = organisationFiles(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        fixture.storage.replaceAllFiles(files, nullptr);
        // Without this wait the loop would time little more than the queueing.
        fixture.queue->waitUntilAllOperationsAreFinished();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(storeApplicationFiles)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read at every start: rows to files, patterns compiled.
void fetchApplicationFiles(benchmark::State& state) {
    StorageFixture fixture;
    fixture.storage.replaceAllFiles(organisationFiles(static_cast<int>(state.range(0))), nullptr);
    // The rows must be in the store before the first timed read.
    fixture.queue->waitUntilAllOperationsAreFinished();
    for (auto _ : state) benchmark::DoNotOptimize(fixture.storage.fetchFiles());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(fetchApplicationFiles)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
