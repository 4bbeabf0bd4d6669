// Authorization messages through the in-process Endpoint Security facility to
// a delegate that answers at once: throughput, and the time from delivery to
// the answer with the deadline guard armed for every message.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"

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
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
    };
    state.counters["messages_per_s"] = static_cast<double>(count) / seconds;
    state.counters["p50_ns"] = percentile(0.50);
    state.counters["p99_ns"] = percentile(0.99);
}

BENCHMARK(BM_AuthMessagesAnsweredAtOnce)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
