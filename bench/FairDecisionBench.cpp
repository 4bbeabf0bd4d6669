// Root's execution judged through the whole way a message goes (the
// facility's delivery, the event client's routing, the application control
// monitor, the answer), alone and while one user floods the agent with
// decisions that read his files: executions, library loads and package opens
// of fresh large files, large signed programs whose pages are hashed, and
// many small files. Each flood's row reports root's time beside the quiet
// one's as "ratio_p50": a user's flood takes his own decisions' time, and
// root's stays near its quiet time. A last row reports the memory N
// signature checks of large programs at once take, each of another user's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/application-control/ApplicationControlEventMonitor.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchFolders.h"
#include "bench/BenchLatencies.h"
#include "platform/defaults/QMPropertyListReader.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/base/Logger.h"
#include "shared/files/CertificateUtils.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

using namespace qm;

constexpr uid_t kFloodingUser = 5555;
constexpr int kFloodMessages = 64;
// Beyond what the agent reads at once without a place on its user's lane.
constexpr int64_t kFloodFileSize = int64_t{256} << 20;
// Small enough to start at once, off every lane's slots.
constexpr int64_t kSmallFloodFileSize = int64_t{12} << 20;
constexpr int kSmallFloodMessages = 512;
// A signed program's code, all of whose pages its check hashes.
constexpr std::size_t kSignedCodeBytes = std::size_t{512} << 20;

enum class FloodKind { exec, libraryLoad, packageOpen, signedPrograms, smallFiles };

// `bytes` at `path`, its runs of zeros left as holes.
void writeSparseBenchFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (file < 0) return;
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::size_t length = std::min(kPiece, bytes.size() - at);
        bool zeros = true;
        for (std::size_t i = at; i < at + length && zeros; ++i) zeros = bytes[i] == 0;
        if (zeros) continue;
        [[maybe_unused]] const auto written =
            ::pwrite(file, bytes.data() + at, length, static_cast<off_t>(at));
    }
    [[maybe_unused]] const int sized = ::ftruncate(file, static_cast<off_t>(bytes.size()));
    ::close(file);
}

// A large signed program, written once; each flood asks about new names of it.
const std::string& largeSignedProgram(const std::string& folder) {
    static const std::string path = [&] {
        test::MachOOptions options;
        options.identifier = "com.example.bench.large-signed";
        options.codeSize = kSignedCodeBytes;
        const std::string made = folder + "/large-signed";
        writeSparseBenchFile(made, test::makeMachO(options).bytes);
        return made;
    }();
    return path;
}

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

    // Delivers a mapping of the library at `path` by a program of `uid`.
    uint64_t libraryLoad(const std::string& path, int64_t size, uid_t uid) {
        es::ProcessSpec mapper = es::process("/usr/local/bin/app", 402);
        mapper.euid = uid;
        mapper.executable.size = 4096;
        uint64_t seqNum = 0;
        facility->deliver(es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                              .from(mapper)
                              .mmap(es::file(path, size), PROT_READ | PROT_EXEC, MAP_PRIVATE),
                          [&](uint64_t number) {
                              seqNum = number;
                              answers->expect(number);
                          });
        return seqNum;
    }

    // Delivers an installer's open of the package at `path`, by `uid`.
    uint64_t packageOpen(const std::string& path, int64_t size, uid_t uid) {
        es::ProcessSpec installer = es::process("/usr/sbin/installer", 403);
        installer.euid = uid;
        uint64_t seqNum = 0;
        facility->deliver(es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                              .from(installer)
                              .open(es::file(path, size), FREAD),
                          [&](uint64_t number) {
                              seqNum = number;
                              answers->expect(number);
                          });
        return seqNum;
    }

    // A fresh sparse file the agent has never read.
    std::string freshFloodFile(int64_t size = kFloodFileSize, const std::string& extension = "") {
        const std::string path =
            (folder.path() / ("flood-" + std::to_string(floodFiles++) + extension)).string();
        std::ofstream(path, std::ios::binary) << std::string(4096, 'f');
        [[maybe_unused]] const int extended = ::truncate(path.c_str(), size);
        return path;
    }

    // A new name of the large signed program, whose signature the agent has
    // never checked under it.
    std::string freshSignedName() {
        const std::string path = (folder.path() / ("signed-" + std::to_string(floodFiles++))).string();
        std::error_code error;
        std::filesystem::create_hard_link(largeSignedProgram(folder.path().string()), path, error);
        return path;
    }

    // The user's flood of `kind`, delivered; the sequence numbers to wait for.
    std::vector<uint64_t> flood(FloodKind kind, const std::vector<std::string>& paths) {
        std::vector<uint64_t> numbers;
        for (const std::string& path : paths) {
            switch (kind) {
                case FloodKind::exec:
                    numbers.push_back(exec(path, kFloodFileSize, kFloodingUser));
                    break;
                case FloodKind::libraryLoad:
                    numbers.push_back(libraryLoad(path, kFloodFileSize, kFloodingUser));
                    break;
                case FloodKind::packageOpen:
                    numbers.push_back(packageOpen(path, kFloodFileSize, kFloodingUser));
                    break;
                case FloodKind::signedPrograms:
                    numbers.push_back(
                        exec(path, static_cast<int64_t>(std::filesystem::file_size(path)), kFloodingUser));
                    break;
                case FloodKind::smallFiles:
                    numbers.push_back(exec(path, kSmallFloodFileSize, kFloodingUser));
                    break;
            }
        }
        return numbers;
    }

    std::vector<std::string> makeFloodFiles(FloodKind kind) {
        std::vector<std::string> paths;
        const int count = kind == FloodKind::smallFiles ? kSmallFloodMessages : kFloodMessages;
        for (int i = 0; i < count; ++i) {
            switch (kind) {
                case FloodKind::exec:
                    paths.push_back(freshFloodFile());
                    break;
                case FloodKind::libraryLoad:
                    paths.push_back(freshFloodFile(kFloodFileSize, ".dylib"));
                    break;
                case FloodKind::packageOpen:
                    paths.push_back(freshFloodFile(kFloodFileSize, ".pkg"));
                    break;
                case FloodKind::signedPrograms:
                    paths.push_back(freshSignedName());
                    break;
                case FloodKind::smallFiles:
                    paths.push_back(freshFloodFile(kSmallFloodFileSize));
                    break;
            }
        }
        return paths;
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

void BM_RootExecutionUnderAUsersFlood(benchmark::State& state) {
    FloodBench& b = floodBench();
    const auto kind = static_cast<FloodKind>(state.range(0));
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<std::string> paths = b.makeFloodFiles(kind);
        state.ResumeTiming();
        const std::vector<uint64_t> flood = b.flood(kind, paths);
        samples.push_back(b.rootDecisionNanoseconds());
        state.PauseTiming();
        for (const uint64_t seqNum : flood) b.answers->waitFor(seqNum);
        state.ResumeTiming();
    }
    benchmarks::reportPercentiles(state, samples);
    if (quietP50 > 0) state.counters["ratio_p50"] = benchmarks::percentile(samples, 0.50) / quietP50;
}

// N signature checks of a large signed program at once, each in a decision
// of another user (so no lane holds them back): the memory they take
// together, as the process's resident peak over the run, and what they held
// of the budget every read of users' files shares.
void BM_SignatureChecksOfLargeProgramsAtOnce(benchmark::State& state) {
    FloodBench& b = floodBench();
    const auto checks = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < checks; ++i) names.push_back(b.freshSignedName());
    const auto lanes = QMUserWorkLanes::create();
    const auto residentPeakMiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
        return 0.0;
    };
    const auto residentNowMiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
        return 0.0;
    };
    std::vector<double> peaks;
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream("/proc/self/clear_refs") << "5";  // the resident peak starts again from now
        const double before = residentNowMiB();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < checks; ++i)
            threads.emplace_back([&, i] {
                const QMUserWorkLanes::Decision decision(
                    *lanes, static_cast<uid_t>(20000 + i),
                    b.clock->uptimeNanoseconds() + uint64_t{60} * 1'000'000'000);
                benchmark::DoNotOptimize(
                    CertificateUtils::getSigningInfo(names[static_cast<std::size_t>(i)], false));
            });
        for (auto& thread : threads) thread.join();
        samples.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        peaks.push_back(residentPeakMiB() - before);
    }
    benchmarks::reportPercentiles(state, samples);
    std::sort(peaks.begin(), peaks.end());
    state.counters["peak_growth_MiB_p50"] = benchmarks::percentile(peaks, 0.50);
    state.counters["peak_growth_MiB_p99"] = benchmarks::percentile(peaks, 0.99);
    state.counters["budget_most_held_MiB"] =
        static_cast<double>(propertylist::SharedReadBudget::usersLists().mostHeld()) / (1 << 20);
}

BENCHMARK(BM_RootExecutionQuiet)->Iterations(50)->UseRealTime();
BENCHMARK(BM_RootExecutionUnderAUsersFlood)
    ->ArgName("kind")
    ->Arg(static_cast<int>(FloodKind::exec))
    ->Arg(static_cast<int>(FloodKind::libraryLoad))
    ->Arg(static_cast<int>(FloodKind::packageOpen))
    ->Arg(static_cast<int>(FloodKind::signedPrograms))
    ->Arg(static_cast<int>(FloodKind::smallFiles))
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_SignatureChecksOfLargeProgramsAtOnce)
    ->ArgName("checks")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
