// Answers of the pinfolding file-access monitor, with 1 and 8 callers side by
// side as the authorization queue runs them: from the process-wide permit of
// an unconfined program, from a confined application's permit of a file and
// from its confinement entry of a file (which also queues the report); the
// events client's step around the monitor; an uncached confined access,
// decided by a storage policy; and the time from delivery to answer through
// the pinfolding events client.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/endpoint-security/PinfoldingStorageEventsClient.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/testing/ESHarness.h"
#include "agent/pinfolding/PinfoldingStorageEventMonitor.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchFolders.h"
#include "bench/BenchLatencies.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;
using FileMessage = std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>;

constexpr int kMaxCallers = 8;
constexpr int64_t kProgramSize = 4096;
constexpr pid_t kFirstPid = 400;
constexpr int kDeliveries = 20'000;

using qm::benchmarks::DiscardingLogger;
using qm::benchmarks::IdleDelegate;

// One access as the events client hands it to the monitor.
struct Access {
    FileMessage message;
    QMProcessEvent processEvent;
};

// Everything the answers stand on, built once and kept for the program's
// life: the messages stay retained, so no teardown races a deadline guard.
// "Confined" may not read "/Secret", may write "/Work" and is kept out of
// "/Shared" by a storage policy; "Plain" is not confined.
struct Bench {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    Logger::Scoped scopedLogger{std::make_shared<DiscardingLogger>()};
    test::ScopedResponsibleProcessTable processes{{}};
    ScopedDiskTracker disks{std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{})};
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<test::RecordingESDelegate> recorder = std::make_shared<test::RecordingESDelegate>();
    DispatchQueue guardQueue{"com.quillmark.bench.es-guards", DispatchQueue::Kind::concurrent};
    std::unique_ptr<QMEndpointSecurityClient> messageSource;

    std::shared_ptr<ApplicationPolicyInternalStorage> policies =
        std::make_shared<ApplicationPolicyInternalStorage>();
    std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies =
        std::make_shared<StoragePoliciesInternalStorage>(clock);
    std::shared_ptr<CertificateAndHashCache> hashes = std::make_shared<CertificateAndHashCache>(clock);
    std::shared_ptr<EventsCacheManager> caches = std::make_shared<EventsCacheManager>();
    std::shared_ptr<IdleDelegate> delegate = std::make_shared<IdleDelegate>();
    std::shared_ptr<PinfoldingStorageEventMonitor> monitor;
    std::shared_ptr<PinfoldingStorageEventsClient> client;
    const es_client_t* pinfoldingClient = nullptr;
    size_t opensDelivered = 0;

    std::string confined, plain;
    std::array<std::optional<Access>, kMaxCallers> processWide, filePermit, confinement;
    std::optional<Access> storageDecided;

    Bench() {
        benchmarks::removeAtExit({root.path(), folder.path()});
        facility->setAuthAllowance(std::chrono::hours(1));
        messageSource = std::make_unique<QMEndpointSecurityClient>(guardQueue);
        messageSource->setDelegate(recorder);
        messageSource->start({}, {QMESAuthEventType::open});

        confined = write("Confined.app/Contents/MacOS/Confined", std::string(kProgramSize, 'c'));
        plain = write("Plain.app/Contents/MacOS/Plain", std::string(kProgramSize, 'n'));
        const QMPinfoldingPolicy confinementPolicy(
            false, true, false,
            {QMPinfoldingFilePolicy("/Secret/*", QMPinfoldingAction::deny, QMPinfoldingFilePermission::read),
             QMPinfoldingFilePolicy("/Work/*", QMPinfoldingAction::permit,
                                    QMPinfoldingFilePermission::write)},
            {}, {});
        policies->setPolicies(
            {QMApplicationPolicy("1", std::nullopt, "policy 1", "confined", "application 1",
                                 QMPolicyActionIdStr::permit, {}, {}, "app", QMMonitorOnly::secure, false, 1,
                                 std::nullopt, std::nullopt, std::nullopt, true, false, true, std::nullopt,
                                 confinementPolicy, true)},
            {QMApplicationFile(1, "apps", confined, "", QMCertificateData(), "", "confined", "", -1, -1,
                               QMTransactionType::add, 0)},
            {}, {});
        storagePolicies->setStoragePolicies(
            {QMStoragePolicy("s", {}, {"/Shared/*"}, {}, {}, QMPolicyActionIdStr::deny, std::nullopt, false,
                             {}, QMStoragePolicyType::read, QMEncryptionStatus::all, "Shared files", false)});

        monitor = std::make_shared<PinfoldingStorageEventMonitor>(
            hashes, std::make_shared<PolicyDatabase>(), policies, storagePolicies, caches,
            std::make_shared<FcntlEventsStorage>(), std::make_shared<FileInstallStorage>(), clock);
        monitor->setEventsMonitorDelegate(delegate);
        client = PinfoldingStorageEventsClient::create(monitor, std::make_shared<ESExclusionRules>(),
                                                       guardQueue, clock);
        client->start();
        for (const auto& call : facility->calls(es::CallKind::subscribe))
            if (call.client != facility->calls(es::CallKind::subscribe).front().client)
                pinfoldingClient = call.client;

        for (int caller = 0; caller < kMaxCallers; ++caller) {
            const std::string n = std::to_string(caller);
            const pid_t pid = kFirstPid + caller;
            processWide[caller] = access(plain, pid, "/Users/alice/Documents/file-" + n);
            filePermit[caller] = access(confined, pid, "/Work/file-" + n);
            confinement[caller] = access(confined, pid, "/Secret/file-" + n);
            decide(*processWide[caller]);
            decide(*filePermit[caller]);
            decide(*confinement[caller]);
        }
        storageDecided = access(confined, kFirstPid, "/Shared/file");
        // The pinfolding client answers these opens on its own threads; an
        // answer still on its way would be counted with the first burst.
        facility->waitForAnswers(opensDelivered);
        monitor->waitForReports();
        hashes->baselineInternalStorage().waitForQueuedChanges();
    }

    std::optional<QMESAuthResult> decide(const Access& access) const {
        return monitor->handleFileAccessEvent(QMESAuthEventType::open, access.processEvent,
                                              *access.message->launchingProcess(),
                                              *access.message->sourceFile(), QMEventActionType::read);
    }

    std::string write(const std::string& relative, const std::string& content) {
        const std::string path = folder / relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static es::ProcessSpec program(const std::string& path, pid_t pid) {
        es::ProcessSpec spec = es::process(path, pid);
        spec.executable.size = kProgramSize;
        spec.cdhash.fill(static_cast<uint8_t>(path.size()));
        return spec;
    }

    // A read open of `file` by the program, kept as the monitor is given it.
    Access access(const std::string& path, pid_t pid, const std::string& file) {
        recorder->clear();
        ++opensDelivered;
        facility->deliver(es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                              .from(program(path, pid))
                              .open(es::file(file, 512), FREAD));
        facility->waitUntilIdle();
        FileMessage message = recorder->authFilesystem().back();
        QMProcessEvent processEvent =
            ProcessInfoUtils::getProcessEvent(*message->launchingProcess(), "2026-01-01 00:00:00");
        return {std::move(message), std::move(processEvent)};
    }
};

Bench& bench() {
    static Bench* instance = new Bench();  // kept: see the struct
    return *instance;
}

using qm::benchmarks::Latencies;

void entryHit(benchmark::State& state, const std::array<std::optional<Access>, kMaxCallers>& accesses) {
    Bench& b = bench();
    const Access& access = *accesses[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.decide(access); });
    if (state.thread_index() == 0) b.monitor->waitForReports();
}

void BM_PinfoldingFileProcessWidePermitHit(benchmark::State& state) {
    entryHit(state, bench().processWide);
}
void BM_PinfoldingFilePermitHit(benchmark::State& state) {
    entryHit(state, bench().filePermit);
}
// Each hit also queues its report (live audit and blocked list).
void BM_PinfoldingFileConfinementEntryHit(benchmark::State& state) {
    entryHit(state, bench().confinement);
}

// The confinement entry dropped before each access (untimed): the hash cache,
// the install store, the application policy and the storage policy decide
// it, and the report is queued.
void BM_PinfoldingFileUncachedConfinedAccess(benchmark::State& state) {
    Bench& b = bench();
    Latencies latencies(state);
    for (auto _ : state) {
        b.caches->pinfoldedStorageCache.remove(b.confined);
        latencies.time([&] { return b.decide(*b.storageDecided); });
    }
    b.monitor->waitForReports();
}

// The client's step on the worker thread for a read answered from the
// file's permit: action, time text, process event and the monitor's answer.
void BM_PinfoldingFileClientStep(benchmark::State& state) {
    Bench& b = bench();
    auto& message = *b.filePermit[state.thread_index()]->message;
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.client->decide(message); });
}

// Reads answered from the file's permit, delivered in bursts of the given
// size, each burst once the last was answered; the facility's clock times
// each from the handler's call to the answer. A burst of one pays for waking
// the client's worker every time.
void BM_PinfoldingFileDeliveryToAnswer(benchmark::State& state) {
    Bench& b = bench();
    const auto burst = static_cast<int>(state.range(0));
    const es::MessageBuilder readlink = es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_READLINK)
                                            .from(Bench::program(b.confined, kFirstPid))
                                            .readlink(es::file("/Work/link", 16));
    std::vector<double> latencies;
    for (auto _ : state) {
        b.facility->clearJournal();
        for (int delivered = 0; delivered < kDeliveries;) {
            for (int i = 0; i < burst; ++i) b.facility->deliver(readlink);
            delivered += burst;
            if (!b.facility->waitForAnswers(static_cast<size_t>(delivered))) break;
        }
        latencies.clear();
        for (const auto& answer : b.facility->answers())
            if (answer.client == b.pinfoldingClient)
                latencies.push_back(static_cast<double>(answer.answeredAt - answer.deliveredAt));
        if (latencies.size() != static_cast<size_t>(kDeliveries)) state.SkipWithError("an answer was lost");
    }
    qm::benchmarks::reportPercentiles(state, latencies);
}

#define QM_CALLERS ->Threads(1)->Threads(8)->UseRealTime()

BENCHMARK(BM_PinfoldingFileProcessWidePermitHit) QM_CALLERS;
BENCHMARK(BM_PinfoldingFilePermitHit) QM_CALLERS;
BENCHMARK(BM_PinfoldingFileConfinementEntryHit) QM_CALLERS;
BENCHMARK(BM_PinfoldingFileClientStep) QM_CALLERS;
BENCHMARK(BM_PinfoldingFileUncachedConfinedAccess)->UseRealTime();
BENCHMARK(BM_PinfoldingFileDeliveryToAnswer)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
