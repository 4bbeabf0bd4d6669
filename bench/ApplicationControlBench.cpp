// Execution decisions of the application control monitor through the event
// client's routing step (time string, the monitor's decision, which builds
// the record from the message only for a new decision), with 1, 8 and 32
// callers side by side, as the authorization queue runs them: answers from
// the permit cache, from the block cache, from the policy store's decision
// cache with the hash cache answering (the event caches missing), and a full
// miss that hashes 1 MB and 32 MB programs, beside OpenSSL's time for the
// digests such a miss needs. SIP is on, as on a managed machine; two
// benchmarks show hits when it is off, where a permit entry answers before
// the readability check and a block entry only after its open and close, and
// two the monitor's own share of a hit on a record handed over. The sinks
// keep nothing (the live audit closed, no reports of executions asked for),
// so a permit builds no record; one benchmark shows the decision-cache
// answer with sinks that keep every record. Sending the answer is
// EndpointSecurityBench's business.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "agent/application-control/ApplicationControlEventMonitor.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/testing/ESHarness.h"
#include "bench/BenchDigests.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchFolders.h"
#include "bench/BenchLatencies.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/Logger.h"
#include "shared/files/HashUtils.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;
using ExecMessage = std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>>;

constexpr int kMaxCallers = 32;
// Each caller's programs answered from the decision cache, taken in turn: a
// round decides each once, then their permit entries go in one untimed batch.
constexpr int kDecidedPerCaller = 32;
constexpr int64_t kProgramSize = 4096;
constexpr int64_t kOneMB = 1 << 20;
constexpr int64_t kThirtyTwoMB = 32 << 20;
constexpr int kFullMissIterations1MB = 48;
constexpr int kFullMissIterations32MB = 8;

using qm::benchmarks::DiscardingLogger;
using qm::benchmarks::IdleDelegate;
using qm::benchmarks::openSSLDecisionDigests;
using qm::benchmarks::pseudoRandomBytes;

// Everything the decisions stand on, built once and kept for the program's
// life: the messages stay retained, so no teardown races a deadline guard.
struct Bench {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    Logger::Scoped scopedLogger{std::make_shared<DiscardingLogger>()};
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<test::RecordingESDelegate> recorder = std::make_shared<test::RecordingESDelegate>();
    DispatchQueue guardQueue{"com.quillmark.bench.es-guards", DispatchQueue::Kind::concurrent};
    std::unique_ptr<QMEndpointSecurityClient> messageSource;

    std::shared_ptr<ApplicationPolicyInternalStorage> policies =
        std::make_shared<ApplicationPolicyInternalStorage>();
    std::shared_ptr<EventsCacheManager> caches = std::make_shared<EventsCacheManager>();
    std::shared_ptr<IdleDelegate> delegate = std::make_shared<IdleDelegate>();
    std::shared_ptr<IdleDelegate> collectingDelegate = std::make_shared<IdleDelegate>(true);
    std::shared_ptr<ApplicationControlEventMonitor> monitor;
    std::shared_ptr<EndpointSecurityEventsClient> client;
    std::shared_ptr<EndpointSecurityEventsClient> clientWithoutSIP;
    // The same with sinks that keep every record.
    std::shared_ptr<EndpointSecurityEventsClient> clientReporting;
    // The permitted programs' records as the routing builds them.
    std::vector<QMProcessEvent> permittedEvents, blockedEvents, decidedEvents;

    // Per caller: one program and its message for each cached kind.
    std::array<std::string, kMaxCallers> permitted, blocked, decided;
    std::array<ExecMessage, kMaxCallers> permittedMessage, blockedMessage, decidedMessage;
    // Per caller: the programs its decision-cache rounds go through, their
    // messages and the records the routing builds for them.
    std::array<std::vector<std::string>, kMaxCallers> decidedRound;
    std::array<std::vector<ExecMessage>, kMaxCallers> decidedRoundMessages;
    std::array<std::vector<QMProcessEvent>, kMaxCallers> decidedRoundEvents;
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
        std::vector<QMApplicationPolicy> policyList;
        std::vector<QMApplicationFile> files;
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            const std::string n = std::to_string(caller);
            permitted[caller] = write("permitted-" + n, small);
            blocked[caller] = write("blocked-" + n, small);
            decided[caller] = write("decided-" + n, small);
            permittedMessage[caller] = message(permitted[caller], kProgramSize, 0);
            blockedMessage[caller] = message(blocked[caller], kProgramSize, 0);
            decidedMessage[caller] = message(decided[caller], kProgramSize, 0);
            addPolicy(policyList, files, blocked[caller], QMPolicyActionIdStr::deny);
            addPolicy(policyList, files, decided[caller], QMPolicyActionIdStr::permit);
            for (int k = 0; k < kDecidedPerCaller; ++k) {
                decidedRound[caller].push_back(write("decided-" + n + "-" + std::to_string(k), small));
                decidedRoundMessages[caller].push_back(message(decidedRound[caller].back(), kProgramSize, 0));
                addPolicy(policyList, files, decidedRound[caller].back(), QMPolicyActionIdStr::permit);
            }
        }
        policies->setPolicies(std::move(policyList), std::move(files), {}, {});

        oneMB = writeBytes("one-mb", pseudoRandomBytes(kOneMB, 11));
        thirtyTwoMB = writeBytes("thirty-two-mb", pseudoRandomBytes(kThirtyTwoMB, 11));
        uint32_t serial = 1;
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            for (int i = 0; i < kFullMissIterations1MB; ++i)
                oneMBMessages[caller].push_back(message(oneMB, kOneMB, serial++));
            for (int i = 0; i < kFullMissIterations32MB; ++i)
                thirtyTwoMBMessages[caller].push_back(message(thirtyTwoMB, kThirtyTwoMB, serial++));
        }

        const auto hashes = std::make_shared<CertificateAndHashCache>(clock);
        const auto database = std::make_shared<PolicyDatabase>();
        const auto fileInstalls = std::make_shared<FileInstallStorage>();
        const auto makeClient = [&](bool isSIPEnabled, const std::shared_ptr<IdleDelegate>& sinks) {
            auto made = std::make_shared<ApplicationControlEventMonitor>(hashes, database, policies, caches,
                                                                         fileInstalls, clock, isSIPEnabled);
            made->setEventsMonitorDelegate(sinks);
            if (isSIPEnabled && sinks == delegate) monitor = made;
            ESEventDeciders deciders;
            deciders.applicationControl = made;
            return EndpointSecurityEventsClient::create(
                deciders, ElevationEventsClient::defaultOSMajorVersion, guardQueue, clock);
        };
        client = makeClient(true, delegate);
        clientWithoutSIP = makeClient(false, delegate);
        clientReporting = makeClient(true, collectingDelegate);
        // The cached kinds decided once.
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            decide(permittedMessage[caller]);
            decide(blockedMessage[caller]);
            decide(decidedMessage[caller]);
            const auto& executed = dynamic_cast<const QMESExecuteProcessEventMessage<QMESAuthEventType>&>(
                *permittedMessage[caller]);
            permittedEvents.push_back(*ProcessInfoUtils::getProcessEvent(executed, "2026-01-01 00:00:00"));
            const auto& blockedExec = dynamic_cast<const QMESExecuteProcessEventMessage<QMESAuthEventType>&>(
                *blockedMessage[caller]);
            blockedEvents.push_back(*ProcessInfoUtils::getProcessEvent(blockedExec, "2026-01-01 00:00:00"));
            const auto& decidedExec = dynamic_cast<const QMESExecuteProcessEventMessage<QMESAuthEventType>&>(
                *decidedMessage[caller]);
            decidedEvents.push_back(*ProcessInfoUtils::getProcessEvent(decidedExec, "2026-01-01 00:00:00"));
            for (const ExecMessage& round : decidedRoundMessages[caller]) {
                decide(round);
                const auto& exec =
                    dynamic_cast<const QMESExecuteProcessEventMessage<QMESAuthEventType>&>(*round);
                decidedRoundEvents[caller].push_back(
                    *ProcessInfoUtils::getProcessEvent(exec, "2026-01-01 00:00:00"));
            }
        }
    }

    std::optional<QMESAuthResult> decide(const ExecMessage& message) const {
        return client->applicationControlResult(*message);
    }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string writeBytes(const std::string& name, const std::vector<unsigned char>& bytes) {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static void addPolicy(std::vector<QMApplicationPolicy>& policyList, std::vector<QMApplicationFile>& files,
                          const std::string& path, QMPolicyActionIdStr action) {
        const auto id = static_cast<int64_t>(files.size() + 1);
        const std::string n = std::to_string(id);
        policyList.emplace_back(n, std::nullopt, "policy " + n, "app-" + n, "application " + n, action,
                                std::vector<QMApplicationPolicySchedule>{}, std::vector<std::string>{}, "app",
                                QMMonitorOnly::secure, true, 1, std::nullopt, std::nullopt, std::nullopt,
                                false, false, true, std::nullopt);
        files.emplace_back(id, "apps", path, "", QMCertificateData(), "", "app-" + n, "", -1, -1,
                           QMTransactionType::add, 0);
    }

    // An exec of the program whose CD hash carries the serial number.
    ExecMessage message(const std::string& path, int64_t size, uint32_t serial) {
        es::ProcessSpec program = es::process(path, 400);
        program.executable.size = size;
        for (int i = 0; i < 4; ++i) program.cdhash[i] = static_cast<uint8_t>(serial >> (8 * i));
        program.cdhash[19] = 1;
        recorder->clear();
        // One second for every message, as a burst of launches has: made one
        // after another at setup (slow under valgrind), they would span many
        // seconds, and a decision round would format a second's text at each.
        static const timespec kSetupSecond{::time(nullptr), 0};
        facility->deliver(es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                              .from(es::process("/bin/zsh", 400))
                              .exec(program)
                              .time(kSetupSecond));
        facility->waitUntilIdle();
        return recorder->authExecute().back();
    }
};

Bench& bench() {
    static Bench* instance = new Bench();  // kept: see the struct
    return *instance;
}

using qm::benchmarks::Latencies;

void BM_ExecPermitCacheHit(benchmark::State& state) {
    Bench& b = bench();
    const ExecMessage& message = b.permittedMessage[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.decide(message); });
}

void BM_ExecPermitCacheHitWithoutSIP(benchmark::State& state) {
    Bench& b = bench();
    const ExecMessage& message = b.permittedMessage[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state)
        latencies.time([&] { return b.clientWithoutSIP->applicationControlResult(*message); });
}

// The monitor alone, on the record the routing built and hands over; the
// record's copy for each decision is made untimed.
void monitorAlone(benchmark::State& state, const std::vector<QMProcessEvent>& events) {
    Bench& b = bench();
    const QMProcessEvent& event = events[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) {
        QMProcessEvent record = event;
        latencies.time(
            [&] { return b.monitor->handleExecuteEvent(event.timeStarted(), std::move(record), false); });
    }
}

void BM_MonitorPermitCacheHit(benchmark::State& state) {
    monitorAlone(state, bench().permittedEvents);
}
void BM_MonitorBlockCacheHit(benchmark::State& state) {
    monitorAlone(state, bench().blockedEvents);
}

void BM_ExecBlockCacheHit(benchmark::State& state) {
    Bench& b = bench();
    const ExecMessage& message = b.blockedMessage[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.decide(message); });
}

void BM_ExecBlockCacheHitWithoutSIP(benchmark::State& state) {
    Bench& b = bench();
    const ExecMessage& message = b.blockedMessage[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state)
        latencies.time([&] { return b.clientWithoutSIP->applicationControlResult(*message); });
}

// Answers from the store's decision cache with the hash cache answering, each
// storing a new permit entry. A caller goes through its programs in rounds and
// drops their permit entries in one untimed batch before each round, so that
// no decision follows right behind an exclusive section of its own that no
// real decision has. `decide(latencies, k)` times the decision of program k.
template <typename Decide>
void decideInRounds(benchmark::State& state, Decide decide) {
    Bench& b = bench();
    const auto& paths = b.decidedRound[state.thread_index()];
    std::size_t next = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        if (next == 0)
            for (const std::string& path : paths) b.caches->permittedApplicationEventsCache.remove(path);
        decide(latencies, next);
        next = (next + 1) % paths.size();
    }
}

void BM_ExecDecisionCacheAndHashCacheHit(benchmark::State& state) {
    const auto& messages = bench().decidedRoundMessages[state.thread_index()];
    decideInRounds(state, [&](Latencies& latencies, std::size_t k) {
        latencies.time([&] { return bench().decide(messages[k]); });
    });
}

void BM_ExecDecisionCacheAndHashCacheHitReported(benchmark::State& state) {
    const auto& messages = bench().decidedRoundMessages[state.thread_index()];
    decideInRounds(state, [&](Latencies& latencies, std::size_t k) {
        latencies.time([&] { return bench().clientReporting->applicationControlResult(*messages[k]); });
    });
}

void BM_MonitorDecisionCacheAndHashCacheHit(benchmark::State& state) {
    const auto& events = bench().decidedRoundEvents[state.thread_index()];
    decideInRounds(state, [&](Latencies& latencies, std::size_t k) {
        QMProcessEvent record = events[k];
        latencies.time([&] {
            return bench().monitor->handleExecuteEvent(events[k].timeStarted(), std::move(record), false);
        });
    });
}

// The same with the permit entry dropped (untimed) right before every
// decision: each decision then follows an exclusive section of its own.
void BM_ExecDecisionCacheAndHashCacheHitEachPermitDropped(benchmark::State& state) {
    Bench& b = bench();
    const ExecMessage& message = b.decidedMessage[state.thread_index()];
    const std::string& path = b.decided[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) {
        b.caches->permittedApplicationEventsCache.remove(path);
        latencies.time([&] { return b.decide(message); });
    }
}

void BM_MonitorDecisionCacheAndHashCacheHitEachPermitDropped(benchmark::State& state) {
    Bench& b = bench();
    const QMProcessEvent& event = b.decidedEvents[state.thread_index()];
    const std::string& path = b.decided[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) {
        b.caches->permittedApplicationEventsCache.remove(path);
        QMProcessEvent record = event;
        latencies.time(
            [&] { return b.monitor->handleExecuteEvent(event.timeStarted(), std::move(record), false); });
    }
}

// A CD hash other than the last one and a file whose identity changed
// (untimed touch and permit entry dropped): every cache misses and the
// program is hashed.
void fullMiss(benchmark::State& state, const std::string& path,
              const std::array<std::vector<ExecMessage>, kMaxCallers>& messages, int64_t size) {
    Bench& b = bench();
    const auto& mine = messages[state.thread_index()];
    std::size_t next = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        // Messages come round again in repetitions: their permit entries go.
        b.caches->permittedApplicationEventsCache.remove(path);
        latencies.time([&] { return b.decide(mine[next++ % mine.size()]); });
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_ExecFullMiss1MB(benchmark::State& state) {
    fullMiss(state, bench().oneMB, bench().oneMBMessages, kOneMB);
}
void BM_ExecFullMiss32MB(benchmark::State& state) {
    fullMiss(state, bench().thirtyTwoMB, bench().thirtyTwoMBMessages, kThirtyTwoMB);
}

void BM_OpenSSLDigestsOfAFullMiss1MB(benchmark::State& state) {
    openSSLDecisionDigests(state, kOneMB);
}
void BM_OpenSSLDigestsOfAFullMiss32MB(benchmark::State& state) {
    openSSLDecisionDigests(state, kThirtyTwoMB);
}

#define QM_CALLERS ->Threads(1)->Threads(8)->Threads(32)->UseRealTime()

BENCHMARK(BM_ExecPermitCacheHit) QM_CALLERS;
BENCHMARK(BM_ExecPermitCacheHitWithoutSIP) QM_CALLERS;
BENCHMARK(BM_MonitorPermitCacheHit) QM_CALLERS;
BENCHMARK(BM_ExecBlockCacheHit) QM_CALLERS;
BENCHMARK(BM_ExecBlockCacheHitWithoutSIP) QM_CALLERS;
BENCHMARK(BM_MonitorBlockCacheHit) QM_CALLERS;
BENCHMARK(BM_ExecDecisionCacheAndHashCacheHit) QM_CALLERS;
BENCHMARK(BM_ExecDecisionCacheAndHashCacheHitReported) QM_CALLERS;
BENCHMARK(BM_MonitorDecisionCacheAndHashCacheHit) QM_CALLERS;
BENCHMARK(BM_ExecDecisionCacheAndHashCacheHitEachPermitDropped) QM_CALLERS;
BENCHMARK(BM_MonitorDecisionCacheAndHashCacheHitEachPermitDropped) QM_CALLERS;
BENCHMARK(BM_ExecFullMiss1MB)->Iterations(kFullMissIterations1MB) QM_CALLERS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecFullMiss32MB)->Iterations(kFullMissIterations32MB) QM_CALLERS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLDigestsOfAFullMiss1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLDigestsOfAFullMiss32MB)->Unit(benchmark::kMillisecond);

}  // namespace
