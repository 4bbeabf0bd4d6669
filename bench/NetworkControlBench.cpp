// The content filter's road for one outbound flow, end to end: eight system
// threads deliver flows to the agent's provider, which pauses them and hands
// them to the network control manager; each decision reads the process's
// user name from the shared cache and its executable path for real from
// /proc (the benchmark's own pid), asks a confinement that answers at once,
// and resumes the flow. Figures: flows per second over the whole run, p50 and
// p99 from handleNewFlow to the resume, and of handleNewFlow alone; once with
// the threads delivering as fast as they can (the most the road carries; the
// time to resume is then mostly the wait behind earlier flows) and once with
// the system offering a steady 200,000 and 100,000 flows per second.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/Logger.h"
#include "agent/network-control/NetworkControlFilterProvider.h"
#include "agent/network-control/NetworkControlManager.h"
#include "bench/BenchDoubles.h"
#include "platform/network-extension/NEFacility.h"
#include "platform/network-extension/testing/SocketFlowBuilder.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace {

using namespace qm;

constexpr int kSystemThreads = 8;

using qm::benchmarks::DiscardingLogger;

class TheBenchmarksUser final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        return {{::getuid(), "bench", "/home/bench"}};
    }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        if (uid == ::getuid()) return allEntries().front();
        return std::nullopt;
    }
};

class AnsweringAtOnce final : public NetworkPinfoldingDecider {
  public:
    NetworkPinfoldingResult checkOutboundConnection(const NetworkConnectionProcessInfo&, const std::string&,
                                                    const NEFilterSocketFlow&, const std::string&,
                                                    const std::string&, const NWHostEndpoint&) override {
        return NetworkPinfoldingResult::allowed;
    }
};

double percentile(std::vector<double>& sorted, double p) {
    return sorted.empty() ? 0.0
                          : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// range(0) flows; range(1) the flows per second the system offers, spread
// evenly over its threads, or 0 to deliver as fast as the threads can.
void BM_OutboundFlowsFromEightSystemThreads(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto offered = static_cast<double>(state.range(1));
    Logger::Scoped logger(std::make_shared<DiscardingLogger>());
    const auto clock = std::make_shared<SystemClock>();
    const auto usernames = std::make_shared<QMUsernameCache>(std::make_shared<TheBenchmarksUser>(), clock);

    std::vector<double> toResume;
    std::vector<double> handleAlone;
    double seconds = 0;
    for (auto _ : state) {
        const auto manager = std::make_shared<NetworkControlManager>(
            clock, usernames, std::make_shared<ProcProcessInfoSource>());
        manager->setNetworkPinfoldingMonitor(std::make_shared<AnsweringAtOnce>());
        manager->isNetworkPinfoldingEnabled = true;
        const auto facility = std::make_shared<ne::Facility>(clock);
        facility->registerFilterDataProvider(
            [manager] { return std::make_shared<NetworkControlFilterProvider>(manager); });
        facility->startFilter();
        facility->waitForStartCompletion();

        std::vector<std::shared_ptr<NEFilterFlow>> flows;
        flows.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            flows.push_back(ne::test::SocketFlowBuilder()
                                .process(::getpid(), ::getuid())
                                .remoteHostname("example.com")
                                .remote("93.184.216.34", std::to_string(1024 + i % 60000))
                                .build());

        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> system;
        for (int t = 0; t < kSystemThreads; ++t)
            system.emplace_back([&, t] {
                // The system's threads wait for the next connection asleep,
                // leaving the cores to the filter; a thread spinning until a
                // flow is due would take a core from the decisions it times.
                // Its timer is made as exact as the kernel allows, else each
                // sleep may overrun by the default 50 us slack.
                if (offered > 0) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
                for (std::size_t i = static_cast<std::size_t>(t); i < count; i += kSystemThreads) {
                    if (offered > 0) {
                        // Flow i is due i/offered seconds after the start;
                        // a late thread catches up without waiting.
                        const auto due =
                            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(i) / offered));
                        std::this_thread::sleep_until(due);
                    }
                    facility->deliver(flows[i]);
                }
            });
        for (auto& thread : system) thread.join();
        const bool complete = facility->waitForResumes(count, std::chrono::minutes(5));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        toResume.clear();
        handleAlone.clear();
        for (const auto& record : facility->flows()) {
            if (record.resumes.size() != 1) {
                state.SkipWithError("a flow was not resumed exactly once");
                break;
            }
            toResume.push_back(static_cast<double>(record.firstResumeAt - record.handleStartedAt));
            handleAlone.push_back(static_cast<double>(record.verdictAt - record.handleStartedAt));
        }
        if (!complete) state.SkipWithError("flows were left paused");
    }
    std::sort(toResume.begin(), toResume.end());
    std::sort(handleAlone.begin(), handleAlone.end());
    state.counters["flows_per_s"] = static_cast<double>(count) / seconds;
    state.counters["resume_p50_ns"] = percentile(toResume, 0.50);
    state.counters["resume_p99_ns"] = percentile(toResume, 0.99);
    state.counters["handleNewFlow_p50_ns"] = percentile(handleAlone, 0.50);
    state.counters["handleNewFlow_p99_ns"] = percentile(handleAlone, 0.99);
}

BENCHMARK(BM_OutboundFlowsFromEightSystemThreads)
    ->ArgNames({"flows", "offered_per_s"})
    ->Args({200'000, 0})
    ->Args({200'000, 200'000})
    ->Args({200'000, 100'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
