/*
 * Times two paths between the agent and the health service. The first benchmark builds both ends
 * of the link in its own process: a listener takes the service's offered endpoint, a second link
 * connects back through it, and each timed step is one handshake over that finished link. The
 * second runs the copied programs under a run root and measures from the agent's launch to a line
 * in its log, killing agent and service between samples. In both, the setup must finish in order
 * before the loop, because each stage uses what the one before it produced.
 */
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/HealthServiceCommunication.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "health-service/AgentStartupManager.h"
#include "health-service/HealthServiceCommunication.h"
#include "health-service/HealthServiceReverseMessage.h"
#include "platform/launchd/LaunchControl.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LibProc.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentRecognition.h"
#include "tests/run/AgentRun.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace health_service_bench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The agent's message service as far as the health service's offer goes:
// it takes the offered endpoint and says yes.
class OfferTaker : public XPCListenerDelegate, public XPCExportedObject {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        // Interface, object and the entry in connections_ are all in place before activate(), so
        // no message can arrive on a half-configured connection and drop() can reach each one
        // accepted here. The exported pointer shares ownership with self but points at this
        // object.
        connection->setExportedInterface(AgentMessageProtocols::healthService());
        connection->setExportedObject(std::shared_ptr<XPCExportedObject>(self, this));
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
        }
        connection->activate();
        return true;
    }
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        if (method.selector != "reverseEndpointWithEndpoint:withReply:") return;
        std::lock_guard lock(mutex_);
        // Stored before the reply goes out, so a sender that has seen the answer finds endpoint()
        // filled.
        endpoint_ = arguments.endpoint(0);
        reply();
    }
    std::optional<XPCListenerEndpoint> endpoint() const {
        std::lock_guard lock(mutex_);
        return endpoint_;
    }
    void drop() {
        std::vector<std::shared_ptr<XPCConnection>> connections;
        {
            // The list is swapped out under the lock and the connections are invalidated after its
            // release, so a callback into this object cannot block on mutex_. A second call finds
            // an empty list.
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (const auto& connection : connections) connection->invalidate();
    }

    // Must be set before the first connection arrives. The benchmark gives it a deleter that does
    // nothing: an owning copy would make the object keep itself alive for ever. Connections
    // therefore don't prolong its life, and the benchmark's own pointer has to outlast them.
    std::shared_ptr<void> self;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> connections_;
    std::optional<XPCListenerEndpoint> endpoint_;
};

// Gives the same identity for every connection, so peerIsAgent judges these fixed values and not
// the benchmark process that is really at the other end.
class InstalledAgent : public PeerIdentityResolver {
  public:
    PeerIdentity resolve(const XPCConnection&) const override {
        PeerIdentity identity;
        identity.pid = 4242;
        identity.uid = 0;
        identity.bundleRoot = "/Library/SystemExtensions/0A1B2C3D/com.quillmark.app.agent.systemextension";
        identity.executablePath = identity.bundleRoot + "/Contents/MacOS/com.quillmark.app.agent";
        identity.bundleIdentifier = std::string(installed::agentIdentifier);
        identity.executableIsRootOnly = true;
        return identity;
    }
};

class GuardVerdict : public healthservice::HealthServiceReverseMessageDelegate {
  public:
    bool handshake(std::int32_t agentPid) override { return guard->checkAgentStart(agentPid); }
    // One guard lives as long as the verdict, so all handshakes of a run meet the same state.
    std::shared_ptr<healthservice::AgentStartupManager> guard = healthservice::AgentStartupManager::create();
};

// The handshake as the agent sends it at every start: over its link back
// to the health service, answered by the service's start-up guard (the same
// agent process asking again, as a reconnection does, so the count stays).
void BM_HealthServiceHandshakeRoundTrip(benchmark::State& state) {
    test::TemporarySystemRoot root;
    Logger::Scoped logger{std::make_shared<benchmarks::DiscardingLogger>()};
    const auto agentService = std::make_shared<OfferTaker>();
    agentService->self = std::shared_ptr<void>(agentService.get(), [](void*) {});
    const auto listener =
        XPCListener::machService(healthservice::HealthServiceCommunication::agentServiceName);
    listener->setDelegate(agentService);
    listener->activate();

    const auto verdict = std::make_shared<GuardVerdict>();
    const auto message = std::make_shared<healthservice::HealthServiceReverseMessage>();
    message->setDelegate(verdict);
    healthservice::HealthServiceCommunication::Collaborators collaborators;
    collaborators.identityResolver = std::make_shared<InstalledAgent>();
    collaborators.isAgent = [](const PeerIdentity& identity) { return peerIsAgent(identity); };
    collaborators.runningAgentPids = [] { return std::vector<pid_t>{}; };
    // Returns at once, so pauses requested through this collaborator cost no time.
    collaborators.sleep = [](std::chrono::nanoseconds) {};
    const auto serviceLink = healthservice::HealthServiceCommunication::create(message, collaborators);
    serviceLink->connectToAgent();
    // The endpoint is dereferenced below, so both the send and the stored value are checked first.
    if (!serviceLink->sendReverseEndpoint() || !agentService->endpoint()) {
        state.SkipWithError("the offer was not taken");
        return;
    }

    const auto agentLink = std::make_shared<HealthServiceCommunication>();
    auto connection = XPCConnection::toEndpoint(*agentService->endpoint());
    connection->setRemoteObjectInterface(AgentMessageProtocols::healthServiceReverse());
    agentLink->setXpcConnection(std::move(connection));
    agentLink->start();
    {
        benchmarks::Latencies latencies(state);
        for (auto _ : state)
            latencies.time([&] {
                if (!agentLink->handshake(4242)) state.SkipWithError("refused");
                return 0;
            });
    }
    // Both links stop before the listener goes, and the accepted connections are dropped last,
    // while agentService still exists.
    agentLink->stop();
    serviceLink->stop();
    listener->invalidate();
    agentService->drop();
}
BENCHMARK(BM_HealthServiceHandshakeRoundTrip)->Unit(benchmark::kMicrosecond);

// Waits until every pid has ended, 10 s at most each.
void waitForEnds(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        // A pidfd becomes readable when its process exits, and unlike waitpid it also works for
        // processes that are not our children. A pid that is already gone yields no descriptor and
        // is skipped.
        UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!ended) continue;
        pollfd watched{ended.get(), POLLIN, 0};
        ::poll(&watched, 1, 10000);
    }
}

// What the user waits for at every start of the agent before it protects
// anything: from the agent program's start, with no health service
// running, through the load of the service's daemon job (launchctl, the
// launch runner), the service's start, its offer and the agent's connection
// back, to the handshake's answer in the agent's log. As root only (the
// agent takes the service's offer only from a program root alone can change).
void BM_AgentStartToHealthServiceAnswer(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError(
            "runs as root only: the agent takes the health service's offer only from a "
            "root-owned program");
        return;
    }
    std::optional<test::AgentRun> run;
    run.emplace();
    // relative_path() strips the leading slash. Joining an absolute path would discard the root:
    // "/tmp/r" / "/Library/x" gives "/Library/x", on the real system.
    const fs::path service = run->root() / fs::path(installed::healthService).relative_path();
    fs::create_directories(service.parent_path());
    fs::copy_file(QM_HEALTH_SERVICE_PROGRAM, service);
    fs::copy_file(QM_LAUNCHCTL, run->root() / "bin/launchctl");
    fs::create_directories(run->root() / "Library/Logs/Quillmark");
    auto runner =
        Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", (run->root() / "launch-runner.log").string()});
    const fs::path socket = run->root() / fs::path(launchd::kControlSocket).relative_path();
    fs::create_directories(socket.parent_path());
    {
        // The directory is watched because the socket doesn't exist yet. Adding the watch before
        // the first exists() check means a socket created between check and poll still wakes the
        // poll.
        UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ::inotify_add_watch(changes.get(), socket.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
        pollfd watched{changes.get(), POLLIN, 0};
        // 100 tries of at most 100 ms bound the wait to about 10 s.
        for (int tries = 0; !fs::exists(socket) && tries < 100; ++tries) ::poll(&watched, 1, 100);
    }

    std::vector<double> samples;
    size_t starts = 0;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        run->startAgent();
        // The count passed is 1 for the first start, 2 for the second, so a line left by an
        // earlier start isn't taken for the new one.
        if (!run->waitForLogLine("Agent: Looks like Quillmark Agent is healthy. Starting...", ++starts)) {
            state.SkipWithError("the agent did not start healthy");
            break;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
        // Manual time is in seconds and the samples are in nanoseconds: 0.25 s is stored as
        // 250,000,000. The clean-up below stays outside both.
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e9);
        // Each start meets no service, and a fresh guard.
        run->killAgent();
        // Looked up by the copy's path under the run root, which leaves a service installed
        // elsewhere alone. kill() returns before the process has ended, hence the wait before the
        // next start.
        const auto pids = LibProc::getPidsByExecutablePath(service.string());
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        waitForEnds(pids);
    }
    benchmarks::reportPercentiles(state, samples);
    ::kill(runner.pid(), SIGTERM);
    // Waits for the runner while the run root still exists, as run is destroyed only on return.
    runner.waitUntilExit();
}
// The count is fixed because the library would otherwise choose it from the manual time, which
// leaves out the killing and waiting.
BENCHMARK(BM_AgentStartToHealthServiceAnswer)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace health_service_bench
}  // namespace qm
