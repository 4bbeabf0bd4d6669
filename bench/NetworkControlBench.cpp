// The content filter's road for one outbound flow, end to end: eight system
// threads deliver flows to the agent's provider, which pauses them and hands
// them to the network control manager; each decision reads the process's
// user name from the shared cache and its executable path for real from
// /proc (the benchmark's own pid), asks a confinement that answers at once,
// and resumes the flow. Figures: flows per second over the whole run, p50 and
// p99 from handleNewFlow to the resume, and of handleNewFlow alone; once with
// the threads delivering as fast as they can (the most the road carries; the
// time to resume is then mostly the wait behind earlier flows) and once with
// the system offering a steady 200,000 and 100,000 flows per second, paced
// in two ways (see the two benchmarks below).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/network-control/NetworkControlFilterProvider.h"
#include "agent/network-control/NetworkControlManager.h"
#include "bench/BenchDispatchPool.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network-extension/NEFacility.h"
#include "platform/network-extension/testing/SocketFlowBuilder.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace {

using namespace qm;

constexpr int kSystemThreads = 8;

using qm::benchmarks::DiscardingLogger;
using qm::benchmarks::growTheDispatchPoolFromHere;
using qm::benchmarks::reportPercentiles;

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

// Whether a thread of this process other than `harness` runs under the
// batch policy: one started from a harness thread inherits its policy (and
// its name), and the agent's threads are to be measured as they would run.
bool anAgentThreadRunsInBatch(const std::vector<pid_t>& harness) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (std::find(harness.begin(), harness.end(), tid) == harness.end() &&
            ::sched_getscheduler(tid) == SCHED_BATCH)
            return true;
    }
    return false;
}

// How the system's threads wait for the flows they deliver. Flow i is due
// i/offered seconds after the start and is delivered by thread i % 8; a
// thread behind its flows delivers them at once, none skipped. The times
// measured start at each flow's own handleNewFlow call either way.
struct Pacing {
    double offeredPerSecond = 0;  // 0: as fast as the threads can
    // 0: a thread sleeps until each of its flows is due. Otherwise it wakes
    // at most every wakeEvery, on a grid of its own shifted by a
    // kSystemThreads-th of the period from its neighbour's, and delivers
    // every flow that fell due meanwhile.
    std::chrono::nanoseconds wakeEvery{0};
};

void deliverPaced(ne::Facility& facility, const std::vector<std::shared_ptr<NEFilterFlow>>& flows,
                  const Pacing& pacing, int thread, std::chrono::steady_clock::time_point start) {
    using Duration = std::chrono::steady_clock::duration;
    const auto dueAt = [&](std::size_t i) {
        return start + std::chrono::duration_cast<Duration>(
                           std::chrono::duration<double>(static_cast<double>(i) / pacing.offeredPerSecond));
    };
    const auto period = std::chrono::duration_cast<Duration>(pacing.wakeEvery);
    const auto phase = period * thread / kSystemThreads;
    // The first point of this thread's grid at or after `due`.
    const auto wakeFor = [&](std::chrono::steady_clock::time_point due) {
        const auto sinceGrid = due - (start + phase);
        if (sinceGrid <= Duration::zero()) return start + phase;
        return start + phase + period * ((sinceGrid + period - Duration(1)) / period);
    };
    for (std::size_t i = static_cast<std::size_t>(thread); i < flows.size();) {
        if (pacing.offeredPerSecond > 0) {
            const auto due = dueAt(i);
            std::this_thread::sleep_until(period > Duration::zero() ? wakeFor(due) : due);
            if (period > Duration::zero()) {
                // Everything that fell due while the thread slept goes now.
                const auto now = std::chrono::steady_clock::now();
                for (; i < flows.size() && dueAt(i) <= now; i += kSystemThreads) facility.deliver(flows[i]);
                continue;
            }
        }
        facility.deliver(flows[i]);
        i += kSystemThreads;
    }
}

void runOutboundFlows(benchmark::State& state, std::size_t count, const Pacing& pacing) {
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

        growTheDispatchPoolFromHere();
        const auto start = std::chrono::steady_clock::now();
        std::mutex harnessMutex;
        std::vector<pid_t> harness;
        std::vector<std::thread> system;
        for (int t = 0; t < kSystemThreads; ++t)
            system.emplace_back([&, t] {
                // The system's threads wait for the next connection asleep,
                // leaving the cores to the filter; a thread spinning until a
                // flow is due would take a core from the decisions it times.
                // Its timer is made as exact as the kernel allows, else each
                // sleep may overrun by the default 50 us slack.
                ::pthread_setname_np(::pthread_self(), "system-flows");
                if (pacing.offeredPerSecond > 0) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
                // Woken in turns, a thread takes a CPU when one comes free
                // rather than preempting what runs there: without this the
                // threads mostly preempted one another mid-delivery (about
                // 10,000 times in 200,000 flows), and a preempted thread's
                // handleNewFlow lasted until it ran again.
                if (pacing.wakeEvery > std::chrono::nanoseconds::zero()) {
                    {
                        const std::lock_guard lock(harnessMutex);
                        harness.push_back(::gettid());
                    }
                    const sched_param none{};
                    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
                }
                deliverPaced(*facility, flows, pacing, t, start);
            });
        for (auto& thread : system) thread.join();
        const bool complete = facility->waitForResumes(count, std::chrono::minutes(5));
        if (pacing.wakeEvery > std::chrono::nanoseconds::zero() && anAgentThreadRunsInBatch(harness))
            state.SkipWithError("an agent thread inherited the batch policy");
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
    state.counters["flows_per_s"] = static_cast<double>(count) / seconds;
    reportPercentiles(state, toResume, "resume");
    reportPercentiles(state, handleAlone, "handleNewFlow");
}

// range(0) flows; range(1) the flows per second the system offers, spread
// evenly over its threads, or 0 to deliver as fast as the threads can. Each
// thread sleeps until its next flow is due: at 200,000 flows per second that
// is 200,000 timer wake-ups a second on eight CPUs, each an interrupt and a
// wake-up that preempts whatever runs on that CPU, a handleNewFlow or a
// decision included. Its tails show mostly what the machine's timers cost.
void BM_OutboundFlowsFromEightSystemThreads(benchmark::State& state) {
    runOutboundFlows(state, static_cast<std::size_t>(state.range(0)),
                     Pacing{static_cast<double>(state.range(1)), std::chrono::nanoseconds(0)});
}

BENCHMARK(BM_OutboundFlowsFromEightSystemThreads)
    ->ArgNames({"flows", "offered_per_s"})
    ->Args({200'000, 0})
    ->Args({200'000, 200'000})
    ->Args({200'000, 100'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same offered rates from the same eight threads, but a thread wakes at
// most every range(2) microseconds, on a grid of its own, and delivers every
// flow that fell due meanwhile; a thread that wakes waits for a free CPU
// instead of preempting one (the batch policy, on these threads only). This
// spares the machine a timer wake-up per flow, at a price the figures do not
// show: a flow waits up to a whole turn, about half of one on average,
// before its handleNewFlow is called, and the times start there. Flows also
// come in bursts of about ten per thread rather than one by one. 400 us was
// chosen by measurement, for handleNewFlow's p99: the first flows a thread
// delivers after it woke are the ones slow to handle (about 2% of them over
// 10 us, against 0.5% later in a turn), so longer turns put fewer of them
// among the rest. At 200 us (nearly every flow first in its turn at 100,000
// flows per second) that p99 stayed at 12-23 us where 400 us gave 2-3.5 us;
// turns of 800 us doubled the median time to resume. The case without turns
// above is the plain reading of a steady offered rate.
void BM_OutboundFlowsFromEightSystemThreadsWokenInTurns(benchmark::State& state) {
    runOutboundFlows(state, static_cast<std::size_t>(state.range(0)),
                     Pacing{static_cast<double>(state.range(1)), std::chrono::microseconds(state.range(2))});
}

BENCHMARK(BM_OutboundFlowsFromEightSystemThreadsWokenInTurns)
    ->ArgNames({"flows", "offered_per_s", "wake_every_us"})
    ->Args({200'000, 200'000, 400})
    ->Args({200'000, 100'000, 400})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One outbound flow of the benchmark's own running process decided at a time,
// from the manager's hand-over to the completion, waited for before the next:
// the decision's own cost without the delivering threads around it. Its
// instructions are counted inside the decision by bench/instruction-counts
// (callgrind collecting in decideOutboundFlowOrAllow on the queue's thread);
// a fixed count of decisions, the first of them cold, is that figure's divisor.
void BM_FlowDecisionOfARunningProcess(benchmark::State& state) {
    Logger::Scoped logger(std::make_shared<DiscardingLogger>());
    const auto clock = std::make_shared<SystemClock>();
    const auto usernames = std::make_shared<QMUsernameCache>(std::make_shared<TheBenchmarksUser>(), clock);
    const auto manager =
        std::make_shared<NetworkControlManager>(clock, usernames, std::make_shared<ProcProcessInfoSource>());
    manager->setNetworkPinfoldingMonitor(std::make_shared<AnsweringAtOnce>());
    manager->isNetworkPinfoldingEnabled = true;
    const auto flow = ne::test::SocketFlowBuilder()
                          .process(::getpid(), ::getuid())
                          .remoteHostname("example.com")
                          .remote("93.184.216.34", "443")
                          .build();
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool allowed = true;
    for (auto _ : state) {
        qm::benchmarks::countedCalls.add();
        manager->handleOutboundFlow(flow, [&](bool allow) {
            const std::lock_guard lock(mutex);
            allowed = allow;
            done = true;
            answered.notify_one();
        });
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
        done = false;
    }
    if (!allowed) state.SkipWithError("the flow was denied");
}

BENCHMARK(BM_FlowDecisionOfARunningProcess)->Iterations(2000)->Threads(1)->UseRealTime();

// The real read of a process's executable path that every outbound decision
// makes, on its own: one thread, and eight reading the same pid at once, as
// the decisions of one busy process do. It is most of a decision's CPU, and
// nearly all of that is the kernel's; readers of one pid share the kernel's
// process and link entries, and eight at once made each read cost about
// twice as much as one alone. Reading the link relative to an open /proc
// saved nothing; relative to an open folder of the process, about a third
// alone but a twelfth with eight readers, at the price of a descriptor kept
// per process. The figure is the floor under a flow's time to resume: a
// read's cost is the CPU column (with eight threads the time column is the
// wall time per read of all of them together).
void BM_ExecutablePathReadOfOwnPid(benchmark::State& state) {
    const ProcProcessInfoSource processes;
    const pid_t pid = ::getpid();
    for (auto _ : state) {
        auto path = processes.pidPath(pid);
        if (!path) {
            state.SkipWithError("the benchmark's own executable path could not be read");
            break;
        }
        benchmark::DoNotOptimize(path);
    }
}

BENCHMARK(BM_ExecutablePathReadOfOwnPid)->Threads(1)->Threads(kSystemThreads);

}  // namespace
