#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "auth-plugins/plugin/AuthMechanism.h"
#include "auth-plugins/plugin/AuthPlugin.h"
#include "auth-plugins/plugin/testing/FakeAuthorizationEngine.h"
#include "auth-plugins/plugin/testing/PluginAgentPeer.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "shared/base/Logger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using authplugin::testing::FakeAuthorizationEngine;
using authplugin::testing::PluginAgentPeer;

// One plug-in as the host makes it, with the agent in this process answering
// at once and a standard user asking; each invocation comes from another
// client path, so that every one goes to the agent over a new connection
// (goal: invocation to result within 50 ms at p99).
struct AuthPluginBenchFixture {
    explicit AuthPluginBenchFixture(std::int64_t agentStatus)
        : agent(PluginAgentPeer::start(PluginAgentPeer::Answer{agentStatus, "Quillmark", "product-pw"})) {
        auto collaborators = authplugin::AuthPluginCollaborators::defaults();
        collaborators.hostUserName = [] { return std::string("bob"); };
        collaborators.isAdmin = [](const std::string&) { return false; };
        authplugin::authorizationPluginCreate(engine.callbacks(), &plugin, &interface, collaborators);
    }
    ~AuthPluginBenchFixture() {
        interface->PluginDestroy(plugin);
        agent->stop();
    }

    // One evaluation: a mechanism made, invoked and destroyed.
    authapi::OSStatus evaluate(std::size_t n) {
        engine.newEvaluation();
        engine.setRequest("system.privilege.admin", "/Applications/Client" + std::to_string(n));
        authapi::AuthorizationMechanismRef mechanism = nullptr;
        interface->MechanismCreate(plugin, engine.engine(), "invoke", &mechanism);
        const auto status = interface->MechanismInvoke(mechanism);
        interface->MechanismDestroy(mechanism);
        return status;
    }

    test::TemporarySystemRoot root;
    Logger::Scoped logger{std::make_shared<benchmarks::DiscardingLogger>()};
    std::shared_ptr<PluginAgentPeer> agent;
    FakeAuthorizationEngine engine;
    authapi::AuthorizationPluginRef plugin = nullptr;
    const authapi::AuthorizationPluginInterface* interface = nullptr;
};

void BM_AuthPluginInvokeAgentAllows(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the agent's answer is taken only from a peer of root's");
        return;
    }
    AuthPluginBenchFixture fixture(0);
    std::size_t n = 0;
    benchmarks::Latencies latencies(state);
    for (auto _ : state)
        latencies.time([&] {
            if (fixture.evaluate(n++) != 0 || fixture.engine.results.empty())
                state.SkipWithError("not allowed");
            return 0;
        });
}
BENCHMARK(BM_AuthPluginInvokeAgentAllows)->Unit(benchmark::kMicrosecond);

// What the user waits for before the password view: the agent's denial, and
// the view made and handed to the host (the host's drawing not included).
void BM_AuthPluginRequestToViewShown(benchmark::State& state) {
    AuthPluginBenchFixture fixture(1);
    std::size_t n = 0;
    benchmarks::Latencies latencies(state);
    for (auto _ : state)
        latencies.time([&] {
            if (fixture.evaluate(n++) != 0 || fixture.engine.viewsShown.empty())
                state.SkipWithError("no view");
            return 0;
        });
}
BENCHMARK(BM_AuthPluginRequestToViewShown)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm
