// Authorization messages through the in-process Endpoint Security facility to
// a delegate that answers at once, and through the agent's event client (trust,
// exclusions, routing) to a decider that answers at once: throughput, and the
// time from delivery to the answer with the deadline guard armed for every
// message.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "bench/BenchDispatchPool.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace {

using namespace qm;

class AnsweringDelegate : public QMEndpointSecurityClientDelegate {
  public:
    void handleNotifyExecuteMessage(std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>>) override {}
    void handleNotifyFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>) override {}
    void handleAuthExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> message) override {
        message->respond(QMESAuthResult::allowWithCaching);
    }
    void handleAuthFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>> message) override {
        message->respond(QMESAuthResult::readonlyWithCaching);
    }
    void handleError(const std::string&) override {}
};

// The stand-in's journal keeps about 200 bytes for every message (its calls
// and its answer), and each message in flight takes an envelope: memory the
// facility would otherwise map while the run is timed. The real facility
// keeps no journal.
void reserveFacilityMemory(size_t count) {
    es::Facility::reserveMemory(count * 320);
}

// messages/s over the whole run, p50 and p99 of delivery to answer.
void reportFigures(benchmark::State& state, size_t count, double seconds, std::vector<double> latencies) {
    state.counters["messages_per_s"] = static_cast<double>(count) / seconds;
    benchmarks::reportPercentiles(state, latencies);
}

void BM_AuthMessagesAnsweredAtOnce(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const es::MessageBuilder exec = es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                                        .from(es::process("/bin/zsh", 300))
                                        .exec(es::process("/usr/bin/git", 301), {"git", "status"});
    const es::MessageBuilder open =
        es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(es::file("/Users/u/notes.txt", 512), FREAD);
    std::vector<double> latencies;
    double seconds = 0;
    for (auto _ : state) {
        reserveFacilityMemory(count);
        es::ScopedFacility facility(std::make_shared<es::Facility>(std::make_shared<SystemClock>()));
        auto delegate = std::make_shared<AnsweringDelegate>();
        QMEndpointSecurityClient client;
        client.setDelegate(delegate);
        client.start({}, {QMESAuthEventType::exec, QMESAuthEventType::open});

        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) facility->deliver(i % 2 ? open : exec);
        facility->waitForAnswers(count, std::chrono::minutes(5));
        facility->waitUntilIdle();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        latencies.clear();
        for (const auto& answer : facility->answers())
            latencies.push_back(static_cast<double>(answer.answeredAt - answer.deliveredAt));
        if (facility->answerCount() != count || !facility->faults().empty())
            state.SkipWithError("an authorization was lost, late or answered twice");
    }
    reportFigures(state, count, seconds, std::move(latencies));
}

BENCHMARK(BM_AuthMessagesAnsweredAtOnce)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class OneUser final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override { return {{0, "root", "/var/root"}}; }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        if (uid == 0) return allEntries().front();
        return std::nullopt;
    }
};

// AUTH exec messages through the agent's event client: trust and exclusions
// (none hold), confinement switched off, then application control, which
// allows at once, so each answer is allow without caching. `inFlight` bounds
// the messages in flight (0: none), as the kernel holds back a client that
// falls behind; without a bound the latencies are mostly the wait in the work
// queue behind messages delivered earlier. A small bound measures the answer
// path's latency, a wide one its throughput. `offered` (messages per second,
// 0: as fast as the facility takes them) delivers message i at i/offered
// seconds after the start instead, as launches come on a busy machine: below
// the throughput, no backlog builds, and the latencies are those of the
// answer path under that load.
// The CPU time of the whole process so far, every thread's, in seconds.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void routeExecMessages(benchmark::State& state, size_t count, size_t inFlight, double offered) {
    const es::MessageBuilder exec = es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                                        .from(es::process("/bin/zsh", 300))
                                        .exec(es::process("/usr/bin/git", 301), {"git", "status"});
    std::vector<double> latencies;
    double seconds = 0;
    double cpuSeconds = 0;
    // The routing runs on the pool's workers: all of them are running
    // before the first message, whichever case comes first.
    benchmarks::growTheDispatchPoolFromHere();
    for (auto _ : state) {
        reserveFacilityMemory(count);
        const auto clock = std::make_shared<SystemClock>();
        es::ScopedFacility facility(std::make_shared<es::Facility>(clock));
        Logger::Scoped quiet(std::make_shared<benchmarks::DiscardingLogger>());
        ESEventDeciders deciders;
        deciders.applicationControl->setRunning(true);
        auto client = EndpointSecurityEventsClient::create(
            deciders, ElevationEventsClient::defaultOSMajorVersion, DispatchQueue::global(), clock,
            std::make_shared<QMUsernameCache>(std::make_shared<OneUser>(), clock));
        client->start();

        const auto start = std::chrono::steady_clock::now();
        const double cpuAtStart = processCpuSeconds();
        // The window refills half at a time, so the producer is not woken
        // for every single answer.
        const size_t half = std::max<size_t>(inFlight / 2, 1);
        for (size_t i = 0; i < count; ++i) {
            if (inFlight != 0 && i >= inFlight && i % half == 0)
                facility->waitForAnswers(i - half, std::chrono::minutes(1));
            if (offered > 0) {
                // The messages are microseconds apart, closer than a sleep
                // can keep: the producer, which stands for the kernel, looks
                // at the clock until the next one is due.
                const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(i) / offered));
                while (std::chrono::steady_clock::now() < due) {
                }
            }
            facility->deliver(exec);
            // Each message is one operation of bench/instruction-counts,
            // whose collection runs on the delivery thread and the workers.
            qm::benchmarks::countedCalls.add();
        }
        facility->waitForAnswers(count, std::chrono::minutes(5));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds = processCpuSeconds() - cpuAtStart;
        facility->waitUntilIdle();
        facility->waitUntilReleased(std::chrono::minutes(5));

        latencies.clear();
        size_t allowedUncached = 0;
        for (const auto& answer : facility->answers()) {
            latencies.push_back(static_cast<double>(answer.answeredAt - answer.deliveredAt));
            allowedUncached += answer.result == ES_AUTH_RESULT_ALLOW && !answer.cache;
        }
        if (facility->answerCount() != count || allowedUncached != count || !facility->faults().empty())
            state.SkipWithError("an authorization was lost, late, answered twice or answered wrongly");
        client->stop();
    }
    // Per CPU-second of the process: the producer's spinning and waiting
    // included, as a machine running the agent would pay for its kernel's.
    state.counters["messages_per_cpu_s"] = static_cast<double>(count) / cpuSeconds;
    reportFigures(state, count, seconds, std::move(latencies));
}

void BM_AuthExecRoutedToADeciderAnsweringAtOnce(benchmark::State& state) {
    routeExecMessages(state, static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)), 0);
}

BENCHMARK(BM_AuthExecRoutedToADeciderAnsweringAtOnce)
    ->Args({100'000, 0})
    ->Args({100'000, 64})
    ->Args({100'000, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A window of 64 messages, small enough that the workers keep up: what one
// message costs the delivery thread (the facility's hand-over to the
// client, the wrapper, the guard, the hand-off to a worker, the release) and
// what its routing costs a worker, counted by bench/instruction-counts inside
// the facility's hand-over and inside the routing.
void BM_AuthExecPerMessage(benchmark::State& state) {
    routeExecMessages(state, static_cast<size_t>(state.range(0)), 64, 0);
}

BENCHMARK(BM_AuthExecPerMessage)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same at a steady offered rate below the throughput.
void BM_AuthExecRoutedAtAnOfferedRate(benchmark::State& state) {
    routeExecMessages(state, static_cast<size_t>(state.range(0)), 0, static_cast<double>(state.range(1)));
}

BENCHMARK(BM_AuthExecRoutedAtAnOfferedRate)
    ->ArgNames({"messages", "offered_per_s"})
    ->Args({100'000, 250'000})
    ->Args({100'000, 400'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
