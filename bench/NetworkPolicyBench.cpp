// The network confinement answer for one outbound connection of a confined
// process, over one service tag of 1,000 or 10,000 items mixing address
// ranges, exact host names and "*" domain patterns: answered from the cache,
// and evaluated afresh (a new port each time, the cache emptied every 4,096
// questions so that it stays small), for a host the tag holds (found in the
// middle of the set) and for one it does not (the whole set walked). 1 and 8
// readers ask while a writer applies an incremental tag update every 10 ms,
// which empties the caches as every change does. Each call is also timed
// alone, for its p50 and p99.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/network-control/NetworkPolicyHandler.h"
#include "bench/BenchLatencies.h"
#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMTransactionType.h"

namespace {

using namespace qm;
using qm::benchmarks::Latencies;

std::vector<QMServiceTagItem> tagItems(int count) {
    std::vector<QMServiceTagItem> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        std::string value;
        switch (i % 3) {
            case 0:
                value = "IPv4:10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24";
                break;
            case 1:
                value = "host" + std::to_string(i) + ".example.com";
                break;
            default:
                value = "*.service" + std::to_string(i) + ".example.net";
                break;
        }
        items.emplace_back(i + 1, "bench", QMServiceTagItemValue(value), QMTransactionType::add, 0, "apps");
    }
    return items;
}

struct Setup {
    explicit Setup(int count)
        : storage(std::make_shared<NetworkPoliciesInternalStorage>()),
          handler(nullptr, storage, [] { return std::string("apps"); }) {
        handler.setServiceTags(tagItems(count));
        decision.policyActionId = QMPolicyActionId::permit;
        decision.name = "Confined";
        decision.policyId = "none";
        decision.pinfoldingPolicy = QMPinfoldingPolicy(
            false, false, true, {},
            {QMPinfoldingNetworkPolicy(QMPinfoldingNetworkPolicyServer(
                                           QMPinfoldingNetworkPolicyServerType::tag, "bench", "tag:bench"),
                                       -1, QMPinfoldingAction::permit)},
            {});
    }
    std::shared_ptr<NetworkPoliciesInternalStorage> storage;
    NetworkPolicyHandler handler;
    PolicyDecision decision;
};

Setup* setup = nullptr;
std::atomic<bool> writing = false;
std::thread writer;

void startSetup(const benchmark::State& state) {
    setup = new Setup(static_cast<int>(state.range(0)));
    writing = true;
    writer = std::thread([] {
        const std::vector<QMServiceTagItem> update{QMServiceTagItem(1'000'000, "bench",
                                                                    QMServiceTagItemValue("late.example.org"),
                                                                    QMTransactionType::add, 0, "apps")};
        while (writing) {
            setup->handler.updateServiceTags(update);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

void stopSetup(const benchmark::State&) {
    writing = false;
    writer.join();
    delete setup;
    setup = nullptr;
}

// Where a held host sits: an item of each kind from the middle of the set.
std::string heldDomain(int count) {
    return "x.service" + std::to_string(count / 2 / 3 * 3 + 2) + ".example.net";
}

void BM_PinfoldedAnswerCached(benchmark::State& state) {
    const bool held = state.range(1) != 0;
    const std::string domain = held ? heldDomain(static_cast<int>(state.range(0))) : "nowhere.example.org";
    const std::string host = held ? "93.184.216.34" : "192.0.2.1";
    Latencies latencies(state);
    for (auto _ : state)
        latencies.time(
            [&] { return setup->storage->isPinfoldedConnectionAllowed(setup->decision, host, 443, domain); });
}

void BM_PinfoldedAnswerUncached(benchmark::State& state) {
    const bool held = state.range(1) != 0;
    const std::string domain = held ? heldDomain(static_cast<int>(state.range(0))) : "nowhere.example.org";
    const std::string host = held ? "93.184.216.34" : "192.0.2.1";
    int64_t port = state.thread_index() * 1'000'000'000LL;
    Latencies latencies(state);
    for (auto _ : state) {
        if ((++port & 4095) == 0 && state.thread_index() == 0) {
            state.PauseTiming();
            setup->storage->removeAllDecisions();
            state.ResumeTiming();
        }
        latencies.time([&] {
            return setup->storage->isPinfoldedConnectionAllowed(setup->decision, host, port, domain);
        });
    }
}

void arguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"items", "held"});
    for (int64_t items : {1'000, 10'000})
        for (int64_t held : {0, 1}) benchmark->Args({items, held});
    benchmark->Threads(1)->Threads(8)->Setup(startSetup)->Teardown(stopSetup)->UseRealTime();
}

BENCHMARK(BM_PinfoldedAnswerCached)->Apply(arguments);
BENCHMARK(BM_PinfoldedAnswerUncached)->Apply(arguments);

}  // namespace
