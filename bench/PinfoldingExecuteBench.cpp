// Decisions of the pinfolding execute monitor through the event client's
// routing step (launcher record, time string, the monitor's decision), with 1
// and 8 callers side by side as the authorization queue runs them: answers
// from the permit entry and from the confinement entry of programs with CD
// hashes; the permit entry of unsigned, unchanged programs (the monitor
// alone, on records without CD hash); a miss that hashes a 1 MB and a 32 MB
// program, beside OpenSSL's time for the digests such a miss needs; and the
// walk up the responsible processes at depth 1, 5 and 16.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/testing/ESHarness.h"
#include "agent/pinfolding/PinfoldingExecuteEventMonitor.h"
#include "bench/BenchDigests.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchFolders.h"
#include "bench/BenchLatencies.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/LibProc.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/files/HashUtils.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;
using ExecMessage = std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>>;

constexpr int kMaxCallers = 8;
constexpr int64_t kProgramSize = 4096;
constexpr int64_t kOneMB = 1 << 20;
constexpr int64_t kThirtyTwoMB = 32 << 20;
constexpr int kMissIterations1MB = 48;
constexpr int kMissIterations32MB = 8;
constexpr pid_t kLauncherPid = 400;

using qm::benchmarks::DiscardingLogger;
using qm::benchmarks::IdleDelegate;
using qm::benchmarks::openSSLDecisionDigests;
using qm::benchmarks::pseudoRandomBytes;

// Everything the decisions stand on, built once and kept for the program's
// life: the messages stay retained, so no teardown races a deadline guard.
// "Confined" is pinfolded and may not start the "forbidden" programs;
// "Plain" is not.
struct Bench {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    Logger::Scoped scopedLogger{std::make_shared<DiscardingLogger>()};
    test::ScopedResponsibleProcessTable processes{{}};
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<test::RecordingESDelegate> recorder = std::make_shared<test::RecordingESDelegate>();
    DispatchQueue guardQueue{"com.quillmark.bench.es-guards", DispatchQueue::Kind::concurrent};
    std::unique_ptr<QMEndpointSecurityClient> messageSource;

    std::shared_ptr<ApplicationPolicyInternalStorage> policies =
        std::make_shared<ApplicationPolicyInternalStorage>();
    std::shared_ptr<CertificateAndHashCache> hashes = std::make_shared<CertificateAndHashCache>(clock);
    std::shared_ptr<EventsCacheManager> caches = std::make_shared<EventsCacheManager>();
    std::shared_ptr<IdleDelegate> delegate = std::make_shared<IdleDelegate>();
    std::shared_ptr<PinfoldingExecuteEventMonitor> monitor;
    std::shared_ptr<EndpointSecurityEventsClient> client;

    std::string confined, plain;
    // Per caller: an unconfined and a confined launch with CD hashes, and an
    // unconfined one of an unsigned program as records.
    std::array<ExecMessage, kMaxCallers> permittedMessage, confinedMessage;
    std::vector<QMProcessEvent> unsignedLaunch;
    std::optional<QMProcessEvent> unsignedLauncher;
    // The big programs and, per caller, a message with a fresh CD hash for
    // every iteration.
    std::string oneMB, thirtyTwoMB;
    std::array<std::vector<ExecMessage>, kMaxCallers> oneMBMessages, thirtyTwoMBMessages;

    Bench() {
        benchmarks::removeAtExit({root.path(), folder.path()});
        facility->setAuthAllowance(std::chrono::hours(1));
        messageSource = std::make_unique<QMEndpointSecurityClient>(guardQueue);
        messageSource->setDelegate(recorder);
        messageSource->start({}, {QMESAuthEventType::exec});

        const std::string small(kProgramSize, 'p');
        confined = write("Confined.app/Contents/MacOS/Confined", std::string(kProgramSize, 'c'));
        plain = write("Plain.app/Contents/MacOS/Plain", std::string(kProgramSize, 'n'));
        std::vector<QMApplicationFile> files;
        const auto addFile = [&](const std::string& path, const std::string& applicationId) {
            files.emplace_back(static_cast<int64_t>(files.size() + 1), "apps", path, "", QMCertificateData(),
                               "", applicationId, "", -1, -1, QMTransactionType::add, 0);
        };
        addFile(confined, "confined");
        std::array<std::string, kMaxCallers> tools, forbidden, unsignedTools;
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            const std::string n = std::to_string(caller);
            tools[caller] = write("tool-" + n, small + n);
            forbidden[caller] = write("forbidden-" + n, small + n);
            unsignedTools[caller] = write("unsigned-" + n, small + n);
            addFile(forbidden[caller], "forbidden");
        }
        oneMB = writeBytes("one-mb", pseudoRandomBytes(kOneMB, 13));
        thirtyTwoMB = writeBytes("thirty-two-mb", pseudoRandomBytes(kThirtyTwoMB, 13));
        policies->setPolicies(
            {policy("1", "confined",
                    QMPinfoldingPolicy(false, false, false, {}, {}, {{"Forbidden", "forbidden"}})),
             policy("2", "forbidden", std::nullopt)},
            std::move(files), {}, {});

        monitor = std::make_shared<PinfoldingExecuteEventMonitor>(
            hashes, std::make_shared<PolicyDatabase>(), policies, caches,
            std::make_shared<FcntlEventsStorage>(), std::make_shared<FileInstallStorage>(), clock, true);
        monitor->setEventsMonitorDelegate(delegate);
        ESEventDeciders deciders;
        deciders.pinfoldingExecute = monitor;
        client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                      guardQueue, clock);

        uint32_t serial = 1;
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            permittedMessage[caller] = message(plain, tools[caller], kProgramSize + 1, serial++);
            confinedMessage[caller] = message(confined, forbidden[caller], kProgramSize + 1, serial++);
            decide(permittedMessage[caller]);
            decide(confinedMessage[caller]);
            for (int i = 0; i < kMissIterations1MB; ++i)
                oneMBMessages[caller].push_back(message(plain, oneMB, kOneMB, serial++));
            for (int i = 0; i < kMissIterations32MB; ++i)
                thirtyTwoMBMessages[caller].push_back(message(plain, thirtyTwoMB, kThirtyTwoMB, serial++));
        }
        // A signed application starting unsigned tools.
        unsignedLauncher = ProcessInfoUtils::getProcessEvent(plain, "2026-01-01 00:00:00", kLauncherPid,
                                                             "alice", QMEventActionType::execute);
        QMExecutableHashInfo launcherHashes;
        launcherHashes.cdhash = CDHash::fromHexStr(std::string(40, 'C'));
        unsignedLauncher->setExecutableHashInfo(launcherHashes);
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            unsignedLaunch.push_back(ProcessInfoUtils::getProcessEvent(unsignedTools[caller],
                                                                       "2026-01-01 00:00:00", kLauncherPid,
                                                                       "alice", QMEventActionType::execute));
            monitor->handle(*unsignedLauncher, unsignedLaunch.back());
        }
        hashes->baselineInternalStorage().waitForQueuedChanges();
    }

    std::optional<QMESAuthResult> decide(const ExecMessage& message) const {
        return client->pinfoldingExecuteResult(*message);
    }

    static QMApplicationPolicy policy(const std::string& id, const std::string& applicationId,
                                      std::optional<QMPinfoldingPolicy> confinement) {
        return QMApplicationPolicy(id, std::nullopt, "policy " + id, applicationId, "application " + id,
                                   QMPolicyActionIdStr::permit, {}, {}, "app", QMMonitorOnly::secure, false,
                                   1, std::nullopt, std::nullopt, std::nullopt, confinement.has_value(),
                                   false, true, std::nullopt, std::move(confinement), true);
    }

    std::string write(const std::string& relative, const std::string& content) {
        const std::string path = folder / relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string writeBytes(const std::string& name, const std::vector<unsigned char>& bytes) {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // An exec of the program, by the launcher, whose CD hash carries the
    // serial number; the launcher's CD hash stays the same.
    ExecMessage message(const std::string& launcher, const std::string& path, int64_t size, uint32_t serial) {
        es::ProcessSpec program = es::process(path, kLauncherPid);
        program.executable.size = size;
        for (int i = 0; i < 4; ++i) program.cdhash[i] = static_cast<uint8_t>(serial >> (8 * i));
        program.cdhash[19] = 1;
        es::ProcessSpec launching = es::process(launcher, kLauncherPid);
        launching.executable.size = kProgramSize;
        recorder->clear();
        facility->deliver(es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launching).exec(program));
        facility->waitUntilIdle();
        return recorder->authExecute().back();
    }
};

Bench& bench() {
    static Bench* instance = new Bench();  // kept: see the struct
    return *instance;
}

using qm::benchmarks::Latencies;

void BM_PinfoldingPermitEntryHit(benchmark::State& state) {
    Bench& b = bench();
    const ExecMessage& message = b.permittedMessage[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.decide(message); });
}

// Each hit also queues its report (live audit and blocked list).
void BM_PinfoldingConfinementEntryHit(benchmark::State& state) {
    Bench& b = bench();
    const ExecMessage& message = b.confinedMessage[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.decide(message); });
    if (state.thread_index() == 0) b.monitor->waitForReports();
}

// Unsigned programs started by a signed application: the probe's MD5 comes
// from the hash cache's record while the file's identity is unchanged (one
// stat, no read).
void BM_PinfoldingUnsignedUnchangedPermitEntryHit(benchmark::State& state) {
    Bench& b = bench();
    const QMProcessEvent& launched = b.unsignedLaunch[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.monitor->handle(*b.unsignedLauncher, launched); });
}

// A CD hash other than the last one and a file whose identity changed
// (untimed touch and permit entry dropped): every cache misses and the
// program is hashed.
void miss(benchmark::State& state, const std::string& path,
          const std::array<std::vector<ExecMessage>, kMaxCallers>& messages, int64_t size) {
    Bench& b = bench();
    const auto& mine = messages[state.thread_index()];
    std::size_t next = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        b.caches->permittedPinfoldedProcessEventsCache.remove(b.plain);
        latencies.time([&] { return b.decide(mine[next++ % mine.size()]); });
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_PinfoldingMiss1MB(benchmark::State& state) {
    miss(state, bench().oneMB, bench().oneMBMessages, kOneMB);
}
void BM_PinfoldingMiss32MB(benchmark::State& state) {
    miss(state, bench().thirtyTwoMB, bench().thirtyTwoMBMessages, kThirtyTwoMB);
}

void BM_PinfoldingOpenSSLDigestsOfAMiss1MB(benchmark::State& state) {
    openSSLDecisionDigests(state, kOneMB);
}
void BM_PinfoldingOpenSSLDigestsOfAMiss32MB(benchmark::State& state) {
    openSSLDecisionDigests(state, kThirtyTwoMB);
}

// The walk alone, up a chain whose process at the given depth answers.
void BM_ResponsibleProcessWalk(benchmark::State& state) {
    const auto depth = static_cast<pid_t>(state.range(0));
    std::map<pid_t, test::ResponsibleProcessTable::Process> chain;
    for (pid_t pid = 100; pid < 100 + depth; ++pid)
        chain[pid] = {pid + 1, "/Applications/App" + std::to_string(pid + 1) + ".app/Contents/MacOS/App"};
    chain[100 + depth] = {100 + depth, "/Applications/Last.app/Contents/MacOS/Last"};
    const test::ScopedResponsibleProcessTable table(chain);
    const pid_t answering = 100 + depth;
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            return LibProc::firstResponsibleProcessResult(100, [&](const std::string& path, pid_t pid) {
                return pid == answering ? std::optional(path.size()) : std::nullopt;
            });
        });
    }
}

#define QM_CALLERS ->Threads(1)->Threads(8)->UseRealTime()

BENCHMARK(BM_PinfoldingPermitEntryHit) QM_CALLERS;
BENCHMARK(BM_PinfoldingConfinementEntryHit) QM_CALLERS;
BENCHMARK(BM_PinfoldingUnsignedUnchangedPermitEntryHit) QM_CALLERS;
BENCHMARK(BM_PinfoldingMiss1MB)->Iterations(kMissIterations1MB) QM_CALLERS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PinfoldingMiss32MB)->Iterations(kMissIterations32MB) QM_CALLERS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PinfoldingOpenSSLDigestsOfAMiss1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PinfoldingOpenSSLDigestsOfAMiss32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponsibleProcessWalk)->Arg(1)->Arg(5)->Arg(16);

}  // namespace
