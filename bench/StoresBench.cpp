/*
 * Times a SQL store on disk under one bulk load and under single small writes. The bulk run
 * replaces a table's rows through the background context, then reads them through the view context
 * and counts them, so a wrong count marks the run as failed. The small run queues one insert and
 * waits for the queue to empty before the next. Each benchmark function builds its own fixture, so
 * the two share no rows.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "shared/stores/CoreDataBaseStorage.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// Declaration order matters: the container's file lies in the directory, and the storage takes the
// container and queue. Destruction runs backwards, so the directory goes last.
struct StoreFixture {
    test::TemporaryDirectory directory;
    std::shared_ptr<QMPersistentContainer> container =
        QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "store.db", false);
    std::shared_ptr<QMStoreOperationQueue> queue = std::make_shared<QMStoreOperationQueue>();
    CoreDataBaseStorage storage{container, queue};
};

// The values passed to execute are bound by position, so their order must follow this column list.
constexpr auto insertFile =
    "INSERT INTO \"ApplicationFileItem\" (\"apiSource\", \"applicationFileId\", \"applicationId\", \"cert\", "
    "\"fileHash\", \"fullPath\", \"index\", \"installedBy\", \"maxSize\", \"minSize\") "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A whole policy download: the old rows replaced by 100,000 new ones of ten
// columns in one transaction, then every row read back.
void BM_StoreReplaceAndReadBack100000Rows(benchmark::State& state) {
    StoreFixture fixture;
    const std::string hash(64, 'a');
    const std::string cert(40, 'c');
    for (auto _ : state) {
        fixture.storage.performOnBackgroundContext([&](QMStoreContext& context) {
            const auto failure = context.replaceAll({"ApplicationFileItem"}, [&](QMStoreContext& write) {
                for (std::int64_t row = 0; row < 100000; ++row) {
                    const std::string path =
                        "/Applications/App" + std::to_string(row) + ".app/Contents/MacOS/App";
                    // Taking the row modulo 500 gives 200 rows to each application id.
                    write.execute(insertFile, {"server", row, "application-" + std::to_string(row % 500),
                                               cert, hash, path, row, "/usr/sbin/installer", row * 10, row});
                }
            });
            // A failed replacement is returned rather than thrown here, so it must be checked to
            // mark the run.
            if (failure) state.SkipWithError(failure->error.what());
        });
        const std::int64_t read = fixture.storage.withViewContext([](QMStoreContext& context) {
            std::int64_t rows = 0;
            context.query(
                "SELECT \"apiSource\", \"applicationFileId\", \"applicationId\", \"cert\", \"fileHash\", "
                "\"fullPath\", \"index\", \"installedBy\", \"maxSize\", \"minSize\" FROM "
                "\"ApplicationFileItem\" "
                "ORDER BY \"index\"",
                [&](const QMStoreRow& row) {
                    benchmark::DoNotOptimize(row.text(5));
                    benchmark::DoNotOptimize(row.integer(1));
                    ++rows;
                });
            return rows;
        });
        if (read != 100000) state.SkipWithError("rows lost");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_StoreReplaceAndReadBack100000Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

// From adding one small write to the store's queue to its commit on disk.
void BM_StoreQueuedWriteLatency(benchmark::State& state) {
    StoreFixture fixture;
    std::int64_t row = 0;
    for (auto _ : state) {
        // The path is captured by value because the block runs later, on the queue.
        fixture.storage.enqueueWrite([path = "/bin/p" + std::to_string(row++)](QMStoreContext& context) {
            context.execute("INSERT INTO \"ExclusionItem\" (\"path\", \"type\") VALUES (?, ?)", {path, 1});
            context.save();
        });
        // Without this wait, writes would pile up and the time would cover queueing alone.
        fixture.queue->waitUntilAllOperationsAreFinished();
    }
}
BENCHMARK(BM_StoreQueuedWriteLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qm
