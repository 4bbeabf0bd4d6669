// Root's execution judged through the whole way a message goes (the
// facility's delivery, the event client's routing on the shared pool, the
// application control monitor, the answer), alone and while one user floods
// the agent with executions of fresh large files, each of which the agent
// would read whole for its digests. The flood's row reports root's time
// beside the quiet one's as "ratio_p50": a user's flood takes his own
// decisions' time, and root's stays near its quiet time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/application-control/ApplicationControlEventMonitor.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchFolders.h"
#include "bench/BenchLatencies.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/Logger.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;

constexpr uid_t kFloodingUser = 5555;
constexpr int kFloodMessages = 64;
// Beyond what the agent reads at once without a place on its user's lane.
constexpr int64_t kFloodFileSize = int64_t{256} << 20;

// Every answer the facility takes, by sequence number, when it came.
class AnswerTimes final : public es::Facility::Observer {
  public:
    void answered(const es::Answer& answer) override {
        std::lock_guard lock(mutex_);
        times_[answer.seqNum] = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    void cacheCleared(const es_client_t*) override {}

    void expect(uint64_t seqNum) {
        std::lock_guard lock(mutex_);
        times_.erase(seqNum);
    }
    std::chrono::steady_clock::time_point waitFor(uint64_t seqNum) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(2), [&] { return times_.contains(seqNum); });
        return times_.contains(seqNum) ? times_[seqNum] : std::chrono::steady_clock::now();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::chrono::steady_clock::time_point> times_;
};

struct FloodBench {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    Logger::Scoped scopedLogger{std::make_shared<benchmarks::DiscardingLogger>()};
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<AnswerTimes> answers = std::make_shared<AnswerTimes>();
    std::shared_ptr<ApplicationPolicyInternalStorage> policies =
        std::make_shared<ApplicationPolicyInternalStorage>();
    std::shared_ptr<EndpointSecurityEventsClient> client;
    std::string rootProgram;
    int floodFiles = 0;

    FloodBench() {
        benchmarks::removeAtExit({root.path(), folder.path()});
        facility->setObserver(answers);
        rootProgram = (folder.path() / "root-tool").string();
        std::ofstream(rootProgram, std::ios::binary) << std::string(4096, 'r');
        // Root's program is denied by its path; everything else is permitted.
        std::vector<QMApplicationPolicy> policyList;
        policyList.emplace_back("1", std::nullopt, "policy 1", "app-1", "application 1",
                                QMPolicyActionIdStr::deny, std::vector<QMApplicationPolicySchedule>{},
                                std::vector<std::string>{}, "app", QMMonitorOnly::secure, true, 1,
                                std::nullopt, std::nullopt, std::nullopt, false, false, true, std::nullopt);
        std::vector<QMApplicationFile> files;
        files.emplace_back(1, "apps", rootProgram, "", QMCertificateData(), "", "app-1", "", -1, -1,
                           QMTransactionType::add, 0);
        policies->setPolicies(std::move(policyList), std::move(files), {}, {});
        auto monitor = std::make_shared<ApplicationControlEventMonitor>(
            std::make_shared<CertificateAndHashCache>(clock), std::make_shared<PolicyDatabase>(), policies,
            std::make_shared<EventsCacheManager>(), std::make_shared<FileInstallStorage>(), clock, true);
        ESEventDeciders deciders;
        deciders.applicationControl = monitor;
        client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                      QMESDeadlineGuard::answeringQueue(), clock);
        client->start();
    }

    // Delivers an execution of `path` by `uid`; its sequence number.
    uint64_t exec(const std::string& path, int64_t size, uid_t uid) {
        es::ProcessSpec launcher = es::process("/bin/zsh", 400);
        launcher.euid = uid;
        es::ProcessSpec program = es::process(path, 401);
        program.euid = uid;
        program.executable.size = size;
        uint64_t seqNum = 0;
        facility->deliver(es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launcher).exec(program),
                          [&](uint64_t number) {
                              seqNum = number;
                              answers->expect(number);
                          });
        return seqNum;
    }

    // A fresh sparse file the agent has never read.
    std::string freshFloodFile() {
        const std::string path = (folder.path() / ("flood-" + std::to_string(floodFiles++))).string();
        std::ofstream(path, std::ios::binary) << std::string(4096, 'f');
        [[maybe_unused]] const int extended = ::truncate(path.c_str(), kFloodFileSize);
        return path;
    }

    double rootDecisionNanoseconds() {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t seqNum = exec(rootProgram, 4096, 0);
        return std::chrono::duration<double, std::nano>(answers->waitFor(seqNum) - start).count();
    }
};

FloodBench& floodBench() {
    static FloodBench* instance = new FloodBench();  // kept: messages may outlive a run
    return *instance;
}

double quietP50 = 0;

void BM_RootExecutionQuiet(benchmark::State& state) {
    FloodBench& b = floodBench();
    std::vector<double> samples;
    for (auto _ : state) samples.push_back(b.rootDecisionNanoseconds());
    benchmarks::reportPercentiles(state, samples);
    quietP50 = benchmarks::percentile(samples, 0.50);
}

void BM_RootExecutionUnderAUsersFloodOfLargeFiles(benchmark::State& state) {
    FloodBench& b = floodBench();
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> paths;
        for (int i = 0; i < kFloodMessages; ++i) paths.push_back(b.freshFloodFile());
        state.ResumeTiming();
        std::vector<uint64_t> flood;
        for (const std::string& path : paths) flood.push_back(b.exec(path, kFloodFileSize, kFloodingUser));
        samples.push_back(b.rootDecisionNanoseconds());
        state.PauseTiming();
        for (const uint64_t seqNum : flood) b.answers->waitFor(seqNum);
        state.ResumeTiming();
    }
    benchmarks::reportPercentiles(state, samples);
    if (quietP50 > 0) state.counters["ratio_p50"] = benchmarks::percentile(samples, 0.50) / quietP50;
}

BENCHMARK(BM_RootExecutionQuiet)->Iterations(50)->UseRealTime();
BENCHMARK(BM_RootExecutionUnderAUsersFloodOfLargeFiles)->Iterations(5)->UseRealTime();

}  // namespace
