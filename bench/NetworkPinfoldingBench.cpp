// The network pinfolding monitor's answer to one outbound flow, as network
// control asks it on its outbound-flow queue: a repeated flow of an
// unchanged, unsigned executable answered from the permitted cache (its MD5
// from the identity cache's record, no read of the file), with 1 and 8
// callers side by side; and the first flow of a 1 MB and a 32 MB executable,
// which hashes it (compare BM_PinfoldingOpenSSLDigestsOfAMiss1MB and 32MB
// for OpenSSL's time for the same digests).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/network-control/NetworkPoliciesInternalStorage.h"
#include "agent/pinfolding/NetworkPinfoldingMonitor.h"
#include "bench/BenchDigests.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchFolders.h"
#include "bench/BenchLatencies.h"
#include "platform/network-extension/NEFilterFlow.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;
using qm::benchmarks::DiscardingLogger;
using qm::benchmarks::IdleDelegate;
using qm::benchmarks::Latencies;
using qm::benchmarks::pseudoRandomBytes;

// Bounds the per-caller array: thread_index() indexes programs unchecked, so a Threads(n)
// registered below must not exceed this value.
constexpr int kMaxCallers = 8;
constexpr int64_t kProgramSize = 4096;
constexpr int64_t kOneMB = 1 << 20;
// Shifted as int before widening: 32 << 20 is 33,554,432 and fits, while 2048 << 20 would
// overflow, so a size that large needs a 64-bit operand.
constexpr int64_t kThirtyTwoMB = 32 << 20;
// Callers take pids 1000 to 1007, clear of the two pids below; all of them are keys of one process
// table, where a shared pid would overwrite an entry.
constexpr pid_t kFirstPid = 1000;
constexpr pid_t kOneMBPid = 2000;
constexpr pid_t kThirtyTwoMBPid = 2001;

// Built once and kept for the program's life. Each caller runs its own
// unconfined, unsigned program; "Confined" is confined but connects nowhere
// here, so the policy store holds a realistic decision.
struct Bench {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    Logger::Scoped scopedLogger{std::make_shared<DiscardingLogger>()};
    // Members are initialised in the order declared, so the clock has to stand before the identity
    // cache and the monitor, which both take it.
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    std::shared_ptr<ApplicationPolicyInternalStorage> policies =
        std::make_shared<ApplicationPolicyInternalStorage>();
    std::shared_ptr<CertificateAndHashCache> hashes = std::make_shared<CertificateAndHashCache>(clock);
    std::shared_ptr<NetworkEventsCacheManager> caches = std::make_shared<NetworkEventsCacheManager>();
    std::shared_ptr<IdleDelegate> delegate = std::make_shared<IdleDelegate>();
    std::shared_ptr<NetworkPinfoldingMonitor> monitor = std::make_shared<NetworkPinfoldingMonitor>(clock);
    // A pointer because the table can be installed only once the constructor has written the
    // programs and knows their paths.
    std::unique_ptr<test::ScopedResponsibleProcessTable> processes;

    std::array<std::string, kMaxCallers> programs;
    std::string oneMB, thirtyTwoMB;
    std::shared_ptr<NEFilterSocketFlow> flow = std::make_shared<NEFilterSocketFlow>(
        std::make_shared<NWHostEndpoint>("93.184.216.34", "443"), "example.com", NETrafficDirection::outbound,
        std::nullopt, std::nullopt);
    const NWHostEndpoint endpoint{"93.184.216.34", "443"};
    // Repeats the host, address and port of flow and endpoint; change the three together so that a
    // check describes one connection.
    const std::string networkPath = "example.com(93.184.216.34:443)";

    Bench() {
        // The instance is never deleted, so the folders' own destructors don't run and their
        // removal is arranged here.
        benchmarks::removeAtExit({root.path(), folder.path()});
        std::map<pid_t, test::ResponsibleProcessTable::Process> table;
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            // Caller 0's file is 4,096 times 'a' and caller 7's is 4,096 times 'h', so the
            // callers' programs differ from one another in content as well as in path.
            programs[caller] = write("program-" + std::to_string(caller),
                                     std::vector<char>(kProgramSize, static_cast<char>('a' + caller)));
            // Each process is entered as responsible for itself, so a lookup of the caller's pid
            // leads back to its own program.
            table[kFirstPid + caller] = {kFirstPid + caller, programs[caller]};
        }
        oneMB = write("one-mb", pseudoRandomBytes<char>(kOneMB, 17));
        thirtyTwoMB = write("thirty-two-mb", pseudoRandomBytes<char>(kThirtyTwoMB, 17));
        table[kOneMBPid] = {kOneMBPid, oneMB};
        table[kThirtyTwoMBPid] = {kThirtyTwoMBPid, thirtyTwoMB};
        processes = std::make_unique<test::ScopedResponsibleProcessTable>(std::move(table));

        const std::string confined =
            write("Confined.app/Contents/MacOS/Confined", std::vector<char>(kProgramSize, 'c'));
        // The file entry is tied to the policy by the application id "confined". The callers'
        // programs and the two big files have no entry, which leaves them unconfined.
        policies->setPolicies(
            {QMApplicationPolicy("1", std::nullopt, "Confinement", "confined", "application confined",
                                 QMPolicyActionIdStr::permit, {}, {}, "app", QMMonitorOnly::secure, true, 1,
                                 std::nullopt, std::nullopt, std::nullopt, true, false, true, std::nullopt,
                                 QMPinfoldingPolicy(false, false, true, {}, {}, {}), true)},
            {QMApplicationFile(1, "apps", confined, "", QMCertificateData(), "", "confined", "", -1, -1,
                               QMTransactionType::add, 0)},
            {}, {});

        NetworkPinfoldingMonitor::Collaborators with;
        with.delegate = delegate;
        with.certificateAndHashCache = hashes;
        with.policyDatabase = std::make_shared<PolicyDatabase>();
        with.networkEventsCacheManager = caches;
        with.applicationPolicies = policies;
        with.networkPolicies = std::make_shared<StoredNetworkPinfoldingJudge>(
            std::make_shared<NetworkPoliciesInternalStorage>());
        with.fileInstalls = std::make_shared<FileInstallStorage>();
        monitor->setUp(std::move(with));

        // One untimed check per caller puts its permit and its MD5 record in place, so the
        // permitted-flow benchmark meets repeats from its first iteration. It has to follow setUp
        // and the installed process table.
        for (int caller = 0; caller < kMaxCallers; ++caller) check(programs[caller], kFirstPid + caller);
        // Waits out the changes queued by these checks, so that their work doesn't run on into the
        // first measurement.
        hashes->baselineInternalStorage().waitForQueuedChanges();
    }

    // Only path and pid vary, and they must be a pair entered in the process table. Callers run
    // this side by side on the same monitor, flow and endpoint.
    NetworkPinfoldingResult check(const std::string& path, pid_t pid) const {
        return monitor->checkOutboundConnection({"alice", pid, path}, networkPath, *flow,
                                                "2026-12-14 10:00:00", "example.com", endpoint);
    }

    // Returns the full path under the temporary folder, creating parent folders as
    // "Confined.app/Contents/MacOS" needs. The stream is a temporary, closed at the end of its
    // statement, so the bytes are written out before a caller hashes the file.
    std::string write(const std::string& relative, const std::vector<char>& bytes) {
        const std::string path = folder / relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

Bench& bench() {
    // Initialisation of a local static is thread-safe: when eight callers arrive together, one
    // builds the fixture and the others wait, before their timed loops start.
    static Bench* instance = new Bench();  // kept for the program's life
    return *instance;
}

void BM_NetworkPinfoldingPermittedFlow(benchmark::State& state) {
    Bench& b = bench();
    const int caller = state.thread_index();
    Latencies latencies(state);
    // Each thread asks about its own path and pid, so the callers share the caches but not an
    // entry.
    for (auto _ : state) latencies.time([&] { return b.check(b.programs[caller], kFirstPid + caller); });
}

// The executable changed (untimed touch) and its permit dropped: the
// identity cache hashes it and no policy confines it.
void firstFlow(benchmark::State& state, const std::string& path, pid_t pid, int64_t size) {
    Bench& b = bench();
    Latencies latencies(state);
    for (auto _ : state) {
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        // Needed besides the touch so that a permit left by the previous iteration can't stand in
        // for the decision. Both steps come before time(), which keeps them out of the latency
        // sample.
        b.caches->permittedPinfoldedNetworkEventsCache.remove(path);
        latencies.time([&] { return b.check(path, pid); });
    }
    // Counts the whole file once per iteration: 48 iterations of 1 MB make 50,331,648 bytes.
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_NetworkPinfoldingFirstFlow1MB(benchmark::State& state) {
    firstFlow(state, bench().oneMB, kOneMBPid, kOneMB);
}
void BM_NetworkPinfoldingFirstFlow32MB(benchmark::State& state) {
    firstFlow(state, bench().thirtyTwoMB, kThirtyTwoMBPid, kThirtyTwoMB);
}

}  // namespace

// Real time makes the result the wall-clock time that callers wait, including waits on one
// another, which CPU time would leave out.
BENCHMARK(BM_NetworkPinfoldingPermittedFlow)->Threads(1)->Threads(8)->UseRealTime();
// A fixed count bounds the hashing: 48 MB here and 256 MB in the next benchmark, instead of as
// many rounds as the library would choose.
BENCHMARK(BM_NetworkPinfoldingFirstFlow1MB)->Iterations(48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkPinfoldingFirstFlow32MB)->Iterations(8)->Unit(benchmark::kMillisecond);
