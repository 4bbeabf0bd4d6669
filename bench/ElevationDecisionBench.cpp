// Elevation decisions as the authorization plug-in's and the PAM module's
// message threads ask for them: the whole checkElevationPolicy (record built
// from the program's file, MD5 of the hashed part, hash information from the
// certificate-and-hash cache, installers, the elevation policy lookup, the
// report queued) for 1 MB and 100 MB programs, with the hash cache warm (the
// program known from an earlier decision) and cold (a fresh cache, so the
// SHA-256 of the whole file is taken), with 1 and 8 callers side by side.
// Beside them: the MD5 of a program's hashed part alone, and OpenSSL's time
// for the digests a cold decision needs. The report step runs on the
// manager's queue with an idle delegate; it is not part of the answer.

#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/core/SessionStorage.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/stores/PolicyDatabase.h"
#include "bench/BenchDigests.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/Logger.h"
#include "shared/files/HashUtils.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/server/QMServerFinder.h"
#include "shared/stores/FileInstallStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;
using qm::benchmarks::DiscardingLogger;
using qm::benchmarks::Latencies;
using qm::benchmarks::openSSLDecisionDigests;
using qm::benchmarks::pseudoRandomBytes;

constexpr int kMaxCallers = 8;
constexpr int64_t kOneMB = 1 << 20;
constexpr int64_t kHundredMB = 100 << 20;
constexpr int kColdIterations1MB = 24;
constexpr int kColdIterations100MB = 3;
// Above every system's limit: the program is read from its file.
constexpr pid_t kNoProcess = 2'000'000'000;

// The agent's application as a report step finds it, doing nothing.
class IdleElevationDelegate final : public ElevationControlManagerDelegate {
  public:
    void requestElevation(const NotificationFileInfo&) override {}
    void notifyApplicationElevated(const NotificationFileInfo&) override {}
    void addRealtimeAuditEvent(const QMEventInfo&) override {}
    void reportEvent(const QMEventInfo&) override {}
};

// Built once and kept for the program's life.
struct Bench {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    Logger::Scoped scopedLogger{std::make_shared<DiscardingLogger>()};
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    std::shared_ptr<AgentGlobalSettings> settings =
        std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.bench.agent"));
    std::shared_ptr<SessionStorage> session;
    std::shared_ptr<PolicyDatabase> database = std::make_shared<PolicyDatabase>(settings);
    std::shared_ptr<ApplicationPolicyInternalStorage> policies =
        std::make_shared<ApplicationPolicyInternalStorage>();
    std::shared_ptr<FileInstallStorage> fileInstalls = std::make_shared<FileInstallStorage>();
    std::shared_ptr<IdleElevationDelegate> delegate = std::make_shared<IdleElevationDelegate>();
    std::string oneMB, hundredMB;
    // One manager over a cache that has seen both programs.
    std::shared_ptr<ElevationControlManager> warm;
    // Per caller and iteration, a manager over a cache of its own that has
    // seen nothing.
    std::array<std::vector<std::shared_ptr<ElevationControlManager>>, kMaxCallers> cold1MB, cold100MB;

    Bench() {
        SessionStorage::Sources sources;
        sources.serverFinder = std::make_shared<QMServerFinder>(clock);
        sources.settings = settings;
        sources.log = [](OSLogType, const std::string&) {};
        session = std::make_shared<SessionStorage>(std::move(sources));

        oneMB = write("one-mb", pseudoRandomBytes(kOneMB, 17));
        hundredMB = write("hundred-mb", pseudoRandomBytes(kHundredMB, 17));
        std::vector<QMApplicationPolicy> policyList;
        std::vector<QMApplicationFile> files;
        int64_t n = 0;
        for (const auto& path : {oneMB, hundredMB}) {
            ++n;
            const std::string id = std::to_string(n);
            policyList.emplace_back(id, std::nullopt, "policy " + id, "app-" + id, "application " + id,
                                    QMPolicyActionIdStr::permit, std::vector<QMApplicationPolicySchedule>{},
                                    std::vector<std::string>{}, "app", QMMonitorOnly::secure, true, 1,
                                    std::nullopt, std::nullopt, std::nullopt, false, false, true,
                                    QMElevationStatus::allowElevation);
            files.emplace_back(n, "apps", path, "", QMCertificateData(), "", "app-" + id, "", -1, -1,
                               QMTransactionType::add, 0);
        }
        policies->setPolicies(std::move(policyList), std::move(files), {}, {});

        warm = manager();
        warm->checkElevationPolicy(oneMB, kNoProcess, "alice");
        warm->checkElevationPolicy(hundredMB, kNoProcess, "alice");
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            for (int i = 0; i < kColdIterations1MB; ++i) cold1MB[caller].push_back(manager());
            for (int i = 0; i < kColdIterations100MB; ++i) cold100MB[caller].push_back(manager());
        }
    }

    std::shared_ptr<ElevationControlManager> manager() {
        ElevationControlManager::Collaborators c;
        c.certificateAndHashCache = std::make_shared<CertificateAndHashCache>(clock);
        c.policyDatabase = database;
        c.applicationPolicies = policies;
        c.fileInstalls = fileInstalls;
        c.session = session;
        c.settings = settings;
        c.clock = clock;
        c.log = [](OSLogType, const std::string&) {};
        auto made = std::make_shared<ElevationControlManager>(std::move(c));
        made->setDelegate(delegate);
        return made;
    }

    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void warmDecision(benchmark::State& state, const std::string& path) {
    auto& b = bench();
    Latencies latencies(state);
    for (auto _ : state)
        latencies.time([&] { return b.warm->checkElevationPolicy(path, kNoProcess, "alice"); });
}

void BM_ElevationDecisionWarm1MB(benchmark::State& state) {
    warmDecision(state, bench().oneMB);
}
void BM_ElevationDecisionWarm100MB(benchmark::State& state) {
    warmDecision(state, bench().hundredMB);
}

void coldDecision(
    benchmark::State& state, const std::string& path,
    const std::array<std::vector<std::shared_ptr<ElevationControlManager>>, kMaxCallers>& managers,
    int64_t size) {
    const auto& mine = managers[static_cast<std::size_t>(state.thread_index())];
    std::size_t next = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        const auto& manager = mine[next++ % mine.size()];
        latencies.time([&] { return manager->checkElevationPolicy(path, kNoProcess, "alice"); });
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_ElevationDecisionCold1MB(benchmark::State& state) {
    coldDecision(state, bench().oneMB, bench().cold1MB, kOneMB);
}
void BM_ElevationDecisionCold100MB(benchmark::State& state) {
    coldDecision(state, bench().hundredMB, bench().cold100MB, kHundredMB);
}

// The MD5 a warm decision takes itself: the hashed part of the file.
void md5OfHashedPart(benchmark::State& state, const std::string& path, int64_t size) {
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return HashUtils::md5(path, size); });
}

void BM_MD5OfHashedPart1MB(benchmark::State& state) {
    md5OfHashedPart(state, bench().oneMB, kOneMB);
}
void BM_MD5OfHashedPart100MB(benchmark::State& state) {
    md5OfHashedPart(state, bench().hundredMB, kHundredMB);
}

void BM_OpenSSLDigestsOfAColdDecision1MB(benchmark::State& state) {
    openSSLDecisionDigests(state, kOneMB);
}
void BM_OpenSSLDigestsOfAColdDecision100MB(benchmark::State& state) {
    openSSLDecisionDigests(state, kHundredMB);
}

#define QM_ELEVATION_CALLERS ->Threads(1)->Threads(kMaxCallers)->UseRealTime()

BENCHMARK(BM_ElevationDecisionWarm1MB) QM_ELEVATION_CALLERS;
BENCHMARK(BM_ElevationDecisionWarm100MB) QM_ELEVATION_CALLERS;
BENCHMARK(BM_MD5OfHashedPart1MB);
BENCHMARK(BM_MD5OfHashedPart100MB);
BENCHMARK(BM_ElevationDecisionCold1MB)
    ->Iterations(kColdIterations1MB) QM_ELEVATION_CALLERS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElevationDecisionCold100MB)
    ->Iterations(kColdIterations100MB) QM_ELEVATION_CALLERS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLDigestsOfAColdDecision1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLDigestsOfAColdDecision100MB)->Unit(benchmark::kMillisecond);

}  // namespace
