// The policy manager's incremental update on a large store: the in-memory
// policy store updated at once, and the queued policy-store writes run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/application-control/ApplicationPolicyHandler.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

qm::QMApplicationFile benchFile(std::int64_t id, qm::QMTransactionType type = qm::QMTransactionType::add,
                                std::int64_t related = 0) {
    // File 1234 becomes tool1234 in Tool234.app under app-234, so ids 1 to 100,000 spread over 500
    // applications with 200 files each.
    return qm::QMApplicationFile(
        id, "apps", "/Applications/Tool" + std::to_string(id % 500) + ".app/tool" + std::to_string(id), "",
        qm::QMCertificateData(), "", "app-" + std::to_string(id % 500), "", -1, -1, type, related);
}

// 2,000 removals and 20,000 additions applied to a store of 100,000 files.
void BM_IncrementalUpdateOfALargeStore(benchmark::State& state) {
    // Declared first, so it outlives the settings, the database and the handler below.
    qm::test::TemporarySystemRoot root;
    qm::test::TemporaryDirectory directory;
    auto settings = std::make_shared<qm::AgentGlobalSettings>(
        std::make_shared<qm::UserDefaults>("com.quillmark.app.agent"));
    auto database = std::make_shared<qm::PolicyDatabase>(settings);
    database->setPersistentContainer(qm::QMPersistentContainer::load(
        *qm::QMStoreModel::named(qm::policyModelName), directory / "store.db", false));
    database->initializeStorages();
    qm::ApplicationPolicyHandler handler(std::make_shared<qm::ApplicationPolicyInternalStorage>(), database,
                                         [](qm::OSLogType, const std::string&) {});

    qm::ApplicationPolicies full;
    for (std::int64_t id = 1; id <= 100000; ++id) full.files.push_back(benchFile(id));
    qm::ApplicationPolicies update;
    // The removals have ids of their own, 200001 to 202000, and refer to the stored files 7, 14
    // and so on up to 14,000, so each names a different file of the full set.
    for (std::int64_t id = 1; id <= 2000; ++id)
        update.files.push_back(benchFile(200000 + id, qm::QMTransactionType::remove, id * 7));
    // Ids 300001 to 320000 lie above those used so far, so no addition collides with a stored
    // file; the version below is the last of them.
    for (std::int64_t id = 1; id <= 20000; ++id) update.files.push_back(benchFile(300000 + id));
    update.versions = {{"apps", "320000"}};

    // The caller waits only for the in-memory part; the writes follow on the store's queue.
    double inMemorySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Restores the 100,000 files before each pass, as the update changes the store. The wait
        // keeps these writes out of the timed part.
        handler.savePolicies(full, false);
        handler.waitUntilPoliciesSaved();
        state.ResumeTiming();
        // This clock covers the call alone, whereas the benchmark's own timing also takes in the
        // wait for the writes.
        const auto start = std::chrono::steady_clock::now();
        handler.updatePolicies(update);
        inMemorySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        handler.waitUntilPoliciesSaved();
    }
    // Mean per pass: 0.6 seconds summed over three passes gives 200.
    state.counters["in_memory_ms"] = inMemorySeconds * 1000 / static_cast<double>(state.iterations());
    // The 2,000 removals and 20,000 additions of one update.
    state.SetItemsProcessed(state.iterations() * 22000);
}
// The fixed count limits the costly untimed refill to three per run.
BENCHMARK(BM_IncrementalUpdateOfALargeStore)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
