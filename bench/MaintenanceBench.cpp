/*
 * Times the reads of maintenance modes and exclusions under contention, and one exclusion check
 * that needs no store. In the contended benchmarks thread 0 builds a static fixture holding a
 * store in a temporary directory, fills it and starts a Writer, and every thread then queries the
 * same storage. The benchmark library holds all threads at the start and at the end of the timed
 * loop, so the fixture may be touched only inside that loop by the other threads. Thread 0 stops
 * the writer and frees the fixture afterwards.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/endpoint-security/QMESProcess.h"
#include "agent/maintenance/ExclusionsHelper.h"
#include "agent/stores/ExclusionsPersistentStorage.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

// The maintenance flags and ids and the exclusion checks run on every event before any policy work.
// Each benchmark reads from 1 and from 8 threads while one writer keeps replacing what they read.

namespace {

using qm::QMExclusion;
using qm::QMExclusionType;

// One writer replacing back to back until destroyed.
class Writer {
  public:
    template <class Replace>
    explicit Writer(Replace replace)
        : thread_([this, replace] {
              // Relaxed order is enough because the flag carries no other data with it; the join
              // in the destructor is what orders the writer's work before the teardown.
              for (uint64_t round = 0; !stop_.load(std::memory_order_relaxed); ++round) replace(round);
          }) {}
    // A replacement already running is finished before the join returns, so whatever the callable
    // refers to must outlive the Writer.
    ~Writer() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Declared before thread_ because members are initialized in this order, and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

qm::MaintenanceMode benchMode(int index, qm::QMMaintenanceType type) {
    qm::QMMaintenanceMode server;
    server.maintenanceId = "maintenance-" + std::to_string(index);
    server.type = type;
    server.startDate = "2024-01-01T00:00:00";
    server.endDate = "2099-01-01T00:00:00";
    server.users = {"alice", "bob"};
    return qm::MaintenanceMode(server);
}

// Eight modes, the application one last, so the id query walks the whole list.
std::vector<qm::MaintenanceMode> benchModes(uint64_t round) {
    using T = qm::QMMaintenanceType;
    const T types[] = {T::elevation,          T::isolation,    T::lockdown, T::networkMonitorOnly,
                       T::storageMonitorOnly, T::installation, T::unknown,  T::learning};
    std::vector<qm::MaintenanceMode> modes;
    // Ids move up by one each round while the type at each position stays: round 0 gives the
    // learning mode "maintenance-7", round 1 "maintenance-8". Each replacement thus changes the
    // answer of the id query.
    for (int index = 0; index < 8; ++index)
        modes.push_back(benchMode(static_cast<int>(round) + index, types[index]));
    return modes;
}

struct StoreFixture {
    // First, since the container's initializer needs the directory's path, and members are
    // destroyed in reverse, so the directory goes last.
    qm::test::TemporaryDirectory directory;
    std::shared_ptr<qm::QMPersistentContainer> container = qm::QMPersistentContainer::load(
        *qm::QMStoreModel::named(qm::policyModelName), directory / "store.db", false);
    std::shared_ptr<qm::QMStoreOperationQueue> queue = std::make_shared<qm::QMStoreOperationQueue>();
};

struct MaintenanceFixture {
    StoreFixture store;
    qm::MaintenanceModePersistentStorage storage{store.container, store.queue};
    // Last, so that it is destroyed first: its thread writes to the storage above.
    std::unique_ptr<Writer> writer;
};

template <class Query>
void runMaintenanceQuery(benchmark::State& state, Query query) {
    // Each lambda passed as query has its own type and so its own instantiation of this function,
    // which gives every benchmark a separate fixture.
    static std::unique_ptr<MaintenanceFixture> fixture;
    if (state.thread_index() == 0) {
        fixture = std::make_unique<MaintenanceFixture>();
        // Filled before the writer starts, so that even the first read finds eight modes.
        fixture->storage.replaceMaintenanceModes(benchModes(0));
        fixture->writer = std::make_unique<Writer>([storage = &fixture->storage](uint64_t round) {
            storage->replaceMaintenanceModes(benchModes(round));
        });
    }
    for (auto _ : state) benchmark::DoNotOptimize(query(fixture->storage));
    if (state.thread_index() == 0) {
        // The writer is joined before the storage it points to is freed. The benchmark function is
        // called again for further runs, each of which builds a new fixture.
        fixture->writer.reset();
        fixture.reset();
    }
}

}  // namespace

static void BM_MaintenanceModeFlagsWhileReplaced(benchmark::State& state) {
    runMaintenanceQuery(state, [](const qm::MaintenanceModePersistentStorage& storage) {
        return storage.getMaintenanceModeFlags();
    });
}
// Real time makes the wall clock decide the figures, so time a reader spends blocked by the writer
// counts, which CPU time would leave out.
BENCHMARK(BM_MaintenanceModeFlagsWhileReplaced)->Threads(1)->Threads(8)->UseRealTime();

static void BM_ApplicationMaintenanceIdWhileReplaced(benchmark::State& state) {
    runMaintenanceQuery(state, [](const qm::MaintenanceModePersistentStorage& storage) {
        return storage.getApplicationMaintenanceId();
    });
}
BENCHMARK(BM_ApplicationMaintenanceIdWhileReplaced)->Threads(1)->Threads(8)->UseRealTime();

namespace {

constexpr const char* toolMain = "/Applications/Tool.app/Contents/MacOS/Tool";

class BenchProcesses final : public qm::ProcessInfoSource {
  public:
    int listAllPids(pid_t*, int) const override { return 0; }
    std::optional<std::string> pidPath(pid_t pid) const override {
        // The one known pid, which must match the parent given to the helper in
        // BM_IsExcludedThroughParentWhileReplaced.
        if (pid == 200) return std::string(toolMain);
        return std::nullopt;
    }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

std::unique_ptr<qm::QMESProcess> benchProcess(std::string path, std::string teamId, std::string signingId,
                                              pid_t parent = 0) {
    auto process = std::make_unique<qm::QMESProcess>(static_cast<const es_process_t*>(nullptr));
    process->setExecutable(std::make_shared<qm::QMESFile>(std::move(path), false, 0100755, 0));
    process->setTeamId(std::move(teamId));
    process->setSigningId(std::move(signingId));
    process->setIsEsClient(false);
    audit_token_t token{};
    // Set while the token is still all zero, so the responsible process has pid 0, for which
    // BenchProcesses knows no path. Only then is the parent's pid put into val[5], the pid's place
    // in an audit token.
    process->setResponsibleAuditToken(token);
    token.val[5] = static_cast<uint32_t>(parent);
    process->setParentAuditToken(token);
    return process;
}

// Two hundred excluded paths, the tool's main program among them.
qm::QMExclusionsByPath benchExclusions(uint64_t round) {
    qm::QMExclusionsByPath exclusions;
    for (int index = 0; index < 200; ++index) {
        // Three sets of paths take turns: rounds 0 and 3 use the same names, and neighbouring
        // rounds share none of them.
        const std::string path =
            "/opt/vendor/bin/tool-" + std::to_string(round % 3) + "-" + std::to_string(index);
        exclusions[path].emplace_back(path, QMExclusionType::execute, "", "");
    }
    // Present in every round, so the helper's parent stays excluded whichever list a reader meets.
    exclusions[toolMain].emplace_back(toolMain, QMExclusionType::execute, "", "");
    return exclusions;
}

}  // namespace

// A process the lists do not hold, tested through all six checks.
static void BM_IsAlwaysExcludedMiss(benchmark::State& state) {
    // Built once by the first thread to arrive and shared by all of them, so its construction is
    // not repeated for later runs.
    static const auto process =
        benchProcess("/Applications/Editor.app/Contents/MacOS/Editor", "A1B2C3D4E5", "com.example.editor");
    for (auto _ : state) benchmark::DoNotOptimize(qm::ExclusionsHelper::isAlwaysExcluded(*process));
}
BENCHMARK(BM_IsAlwaysExcludedMiss)->Threads(1)->Threads(8)->UseRealTime();

// A helper inside a bundle whose parent, the bundle's main program, is excluded: the direct test
// misses, then the responsible and parent processes are looked up. One writer replaces the
// exclusions (each replacement also written to the store) meanwhile.
static void BM_IsExcludedThroughParentWhileReplaced(benchmark::State& state) {
    struct Fixture {
        StoreFixture store;
        qm::ExclusionsPersistentStorage storage{store.container, store.queue};
        qm::ScopedProcessInfoSource processes{std::make_shared<BenchProcesses>()};
        std::unique_ptr<Writer> writer;
    };
    static std::unique_ptr<Fixture> fixture;
    // Its own path is no key in benchExclusions. Parent pid 200 leads through BenchProcesses to
    // toolMain, which is one.
    static const auto helper = benchProcess("/Applications/Tool.app/Contents/Helpers/worker", "A1B2C3D4E5",
                                            "com.example.worker", 200);
    if (state.thread_index() == 0) {
        fixture = std::make_unique<Fixture>();
        fixture->storage.setExclusions(benchExclusions(0));
        fixture->writer = std::make_unique<Writer>(
            [&storage = fixture->storage, queue = fixture->store.queue](uint64_t round) {
                storage.setExclusions(benchExclusions(round));
                // The writer loops without a pause, so without this wait store writes could pile
                // up on the queue faster than they are done. It also means that none of its writes
                // are pending once it is joined.
                queue->waitUntilAllOperationsAreFinished();
            });
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::ExclusionsHelper::isExcluded(
            &fixture->storage, *helper, std::string("alice"), QMExclusionType::execute));
    if (state.thread_index() == 0) {
        // As in runMaintenanceQuery, the writer ends before the storage and queue it uses are
        // released.
        fixture->writer.reset();
        fixture.reset();
    }
}
BENCHMARK(BM_IsExcludedThroughParentWhileReplaced)->Threads(1)->Threads(8)->UseRealTime();
