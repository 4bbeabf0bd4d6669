// The main application's side of the live audit: a batch of 100 rows from
// the agent's send to the window on the main queue (the reverse call, its
// decoding on the connection's queue and the hop to the main queue).
// Goal: p99 within 5 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/AppDelegate.h"
#include "app/testing/AppTestRecords.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::benchmarks {
namespace {

class BenchAuditWindow : public app::AppAuditWindowControl {
  public:
    void bringToFront() override {}
    bool isVisible() const override { return true; }
    void addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>& events) override {
        // Rows go up before batches, so whoever sees the new batch count also finds that batch's
        // rows counted.
        rows += static_cast<int>(events.size());
        ++batches;
    }
    std::atomic<int> rows{0};
    std::atomic<int> batches{0};
};

// The agent as the application's listener recognises it.
class BenchAgentIdentity : public PeerIdentityResolver {
  public:
    // Only the pid comes from the connection. The rest is fixed to the installed agent's values,
    // because the peer that connects here is the benchmark process itself.
    PeerIdentity resolve(const XPCConnection& connection) const override {
        PeerIdentity identity;
        identity.pid = connection.processIdentifier();
        identity.uid = 0;
        identity.executablePath = std::string(installed::agentExecutable);
        identity.bundleRoot = std::string(installed::agentBundle);
        identity.bundleIdentifier = "com.quillmark.app.agent";
        identity.executableIsRootOnly = true;
        return identity;
    }
};

class NoBenchAgent : public AgentProcessFinder {
  public:
    std::optional<pid_t> runningAgentPid() const override { return std::nullopt; }
};

// The agent's message service, so that the application's link stays up (a
// link whose service is missing drops its listener).
class BenchAppAgentService : public XPCListenerDelegate, public XPCExportedObject {
  public:
    BenchAppAgentService() {
        // The delegate is set before the listener is activated, so that the first connection
        // already finds one.
        listener->setDelegate(self_);
        listener->activate();
    }
    // The listener holds self_, which keeps nothing alive, so it has to be invalidated before this
    // object's members go.
    ~BenchAppAgentService() override { listener->invalidate(); }
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        connection->setExportedInterface(AgentMessageProtocols::appV2());
        connection->setExportedObject(self_);
        connection->activate();
        accepted_.push_back(connection);
        return true;
    }
    void invoke(const XPCMethod& method, const XPCArguments&, XPCReply reply) override {
        // The reply follows the method's declared shape: no values where none are declared,
        // otherwise a single true, whatever was asked.
        if (method.reply.empty())
            reply();
        else
            reply({true});
    }
    std::shared_ptr<XPCListener> listener =
        XPCListener::machService(app::AppCommunication::machServiceName, XPCServiceUsers::everyLocalUser);

  private:
    // A shared_ptr to this object with a deleter that does nothing. The listener and connections
    // can take it as a shared pointer, while the object itself stays a local of the benchmark and
    // is never deleted through it.
    const std::shared_ptr<BenchAppAgentService> self_{this, [](BenchAppAgentService*) {}};
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

// Builds the batch as JSON text in bytes. The rows share one time and differ in the path's number:
// 100 rows run from Tool 0 to Tool 99.
XPCData benchAuditBatchJSON(int rows) {
    nlohmann::ordered_json batch = nlohmann::ordered_json::array();
    for (int row = 0; row < rows; ++row)
        batch.push_back(
            test::auditEventRecord("2026-12-15 10:00:00",
                                   "/Applications/Tool " + std::to_string(row) + ".app/Contents/MacOS/Tool")
                .toJSON());
    const std::string text = batch.dump();
    return XPCData(text.begin(), text.end());
}

void BM_AppAuditBatchToMainQueue(benchmark::State& state) {
    test::TemporarySystemRoot root;
    Logger::Scoped quiet(std::make_shared<DiscardingLogger>());
    // The service listens before the application launches below, so the application's link finds
    // it there.
    BenchAppAgentService service;
    app::ScopedSessionStorage session(
        std::make_shared<app::SessionStorage>(std::make_shared<app::AppGlobalSettings>("/Users/bench")));
    const auto window = std::make_shared<BenchAuditWindow>();
    app::AppDelegateCollaborators collaborators;
    collaborators.arguments = {std::string(installed::applicationExecutable)};
    collaborators.bundlePath = systemPath(installed::applicationBundle);
    collaborators.runningApplicationCount = [] { return 1; };
    // A request to quit is swallowed, as it would otherwise concern the benchmark's own process.
    collaborators.terminate = [](int) {};
    // The application gets the same window object that the loop below reads, so its counters show
    // what was delivered.
    collaborators.makeRealtimeUnifiedAuditWindow =
        [window](std::weak_ptr<app::RealtimeUnifiedAuditModelDelegate>) { return window; };
    collaborators.communication.identityResolver = std::make_shared<BenchAgentIdentity>();
    collaborators.communication.agentProcessFinder = std::make_shared<NoBenchAgent>();
    collaborators.communication.clock = std::make_shared<ManualClock>();
    const auto delegate = app::AppDelegate::create(std::move(collaborators));
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    // Runs what the launch left on the main queue, so that it does not fall into the first
    // measured batch.
    drainMainQueue();

    // The benchmark plays the agent: it connects straight to the endpoint of the application's own
    // listener and calls it through the reverse interface.
    const auto agent =
        XPCConnection::toEndpoint(delegate->communication()->listener()->xpcListener()->endpoint());
    agent->setRemoteObjectInterface(AgentMessageProtocols::appReverse());
    agent->activate();
    // Encoded once, outside the loop, so that building the JSON is no part of the latency.
    const XPCData batch = benchAuditBatchJSON(static_cast<int>(state.range(0)));
    {
        Latencies latencies(state);
        for (auto _ : state) {
            latencies.time([&] {
                // Read before the send. With 3 batches counted, the wait below ends at the fourth;
                // a count taken after the send could already include the new batch and leave the
                // wait without anything to see.
                const int before = window->batches.load();
                // A failed send is not reported here; it shows only as a batch that does not
                // arrive.
                agent->remoteObjectProxyWithErrorHandler([](const XPCError&) {})
                    .send("realtimeUnifiedAuditReceived:withReply:", {batch});
                // The main loop must run on this thread during the wait, since the window is
                // called from the main queue.
                return runMainLoopUntil([&] { return window->batches.load() > before; });
            });
        }
    }
    // Average rows per delivered batch, a check on the run: with an argument of 100, 50 batches
    // and 5000 rows give 100.
    state.counters["rows"] =
        static_cast<double>(window->rows.load()) / static_cast<double>(window->batches.load());
    // The agent's side closes first, then the application shuts down, and the last drain runs what
    // both left on the main queue while the window and the service still exist.
    agent->invalidate();
    delegate->applicationWillTerminate();
    drainMainQueue();
}
// Wall-clock time counts, because part of the path runs on the connection's queue and this
// thread's CPU time would miss it.
BENCHMARK(BM_AppAuditBatchToMainQueue)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace qm::benchmarks
