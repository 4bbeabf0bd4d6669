// A check-in answer that raises the application policy version, to the end
// of the policy update it starts ("Agent: Application policies finished
// updating."): the answer's handling, the full download of the application
// files from a local test server, their save into the policy store and the
// steps after a policy change.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/core/AgentCommunication.h"
#include "agent/core/HealthServiceHelper.h"
#include "agent/core/SessionStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/sync/CheckinReporter.h"
#include "agent/sync/testing/PolicyDownloadFixture.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/models/testing/QMModelFixtures.h"
#include "shared/server/QMServerFinder.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// No process runs: the policy change's process killer judges nothing of the machine's.
class NoRunningProcesses : public ProcessInfoSource {
  public:
    // An empty process list, and the lookups below answer for any pid as if it did not exist.
    int listAllPids(pid_t*, int) const override { return 0; }
    std::optional<std::string> pidPath(pid_t) const override { return std::nullopt; }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

// Each iteration builds a fresh agent on an empty store, untimed. The measured span opens just
// before the check-in is sent and closes once the agent logs that the application policies
// finished updating.
void BM_CheckinRaisingTheApplicationPolicyVersionToPoliciesUpdated(benchmark::State& state) {
    test::TemporarySystemRoot root;
    test::TestServerProcess server;
    ScopedProcessInfoSource noProcesses(std::make_shared<NoRunningProcesses>());
    nlohmann::json serverState;
    serverState["applicationPolicies"] = test::applicationPoliciesFixture(50);
    server.loadState(serverState.dump());
    // A full page of files, then the empty page that ends the download.
    const nlohmann::json pages =
        nlohmann::json::array({{{"endpoint", "applicationFilesForOrg"},
                                {"body", test::organizationFiles(state.range(0), 1).dump()}},
                               {{"endpoint", "applicationFilesForOrg"}, {"body", "[]"}}});
    // Only policyVersion carries a raised number; the other two policy versions stay at -1. The
    // organization is the one the session is given below, so the answer does not change it.
    const std::string answer =
        R"({"shouldRestart":false,"policyRefreshIntervalSeconds":30,"policyVersion":7,"storagePolicyVersion":-1,)"
        R"("nacPolicyVersion":-1,"organizationId":"own-organization"})";

    for (auto _ : state) {
        state.PauseTiming();
        // Holds this iteration's policy store and keychain, so no iteration finds the files saved
        // by the one before. It is declared ahead of the application, which uses files in it.
        test::TemporaryDirectory storeFolder;
        // A first start: no policy version is known, so the answer's version is a change.
        AgentGlobalSettings(agentUserDefaults()).resetAll();
        SessionStorage::Sources sources;
        sources.serverFinder = std::make_shared<QMServerFinder>();
        // Reads the same user defaults that were just cleared, so the reset has to come before the
        // session and the application are built.
        sources.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
        sources.log = [](OSLogType, const std::string&) {};
        auto session = std::make_shared<SessionStorage>(std::move(sources));
        // Both addresses lead to the local test server, so the check-in and the file download are
        // answered by what is scripted below.
        session->setApiServer(server.httpBaseUrl());
        session->setAppsServer(server.httpBaseUrl());
        // The computer's identity and organization are set by hand, since the benchmark goes
        // through no registration.
        session->setComputerRegisterInfo({"computer-1", "key-1"});
        session->setOrganizationId("own-organization");

        // Shared with the log callback, which holds its own reference and may be called from
        // another thread, even after this iteration has let go of the flag.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto c = Application::Collaborators::process();
        c.session = session;
        c.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
        c.keychain =
            std::make_shared<KeychainManager>(std::make_shared<FileKeychain>(storeFolder / "keychain"));
        // Communication is built with no console user, so the run does not depend on who is logged
        // in to the machine.
        c.makeCommunication = [] {
            return AgentCommunication::create(std::make_shared<ProcessPeerIdentityResolver>(),
                                              std::make_shared<FixedConsoleUserProvider>(std::nullopt));
        };
        c.makeHealthServiceHelper = [](std::shared_ptr<AgentCommunication> communication) {
            return std::make_shared<HealthServiceHelper>(std::move(communication));
        };
        // A request to exit is ignored, as it would end the benchmark process.
        c.exitProcess = [](int) {};
        // The log line is the only sign that the update is done, and it is compared in full. If
        // the agent's wording changes, this text must change too, or the wait below runs to its 60
        // seconds and the run is reported as an error.
        c.log = [finished](OSLogType, const std::string& line) {
            if (line == "Agent: Application policies finished updating.") finished->store(true);
        };
        auto application = Application::create(std::move(c));
        std::promise<bool> loaded;
        // The callback refers to the local promise, which is sound because get() below blocks
        // until the callback has set it.
        application->policyDatabase()->loadStore("BlockedFilePersistence",
                                                 storeFolder / "QuillmarkStorage.db", false,
                                                 [&](bool success) { loaded.set_value(success); });
        // The storages are initialized only after the store has loaded; a failure of either ends
        // the benchmark.
        if (!loaded.get_future().get() || !application->policyDatabase()->initializeStorages()) {
            state.SkipWithError("the policy store did not load");
            break;
        }
        // The answer and the pages are scripted before the check-in goes out, so the server has
        // them ready when the requests come, and scripted again for every iteration.
        server.scriptAnswer("checkin", 200, answer);
        server.script(pages.dump());
        state.ResumeTiming();

        // The wait starts only if the check-in was sent. It runs the main loop, so that work the
        // agent puts on the main queue can proceed, and gives up after 60 seconds.
        if (!application->checkinReporter()->sendInitialCheckin() ||
            !runMainLoopUntil([&] { return finished->load(); }, 60s)) {
            state.SkipWithError("the update never finished");
            break;
        }

        state.PauseTiming();
        // Resetting the pointer drops only this reference, and work still under way may hold
        // others. The weak pointer shows when the last is gone, and the main loop runs meanwhile
        // so that such work can finish before the store's folder goes.
        std::weak_ptr<Application> gone = application;
        // Taken before the reset, since the application can no longer be asked for it afterwards,
        // and stopped once the wait for the application is over.
        const auto communication = application->communication();
        application.reset();
        runMainLoopUntil([&] { return gone.expired(); }, 60s);
        communication->stop();
        // The next pass begins with PauseTiming, which expects a running timer.
        state.ResumeTiming();
    }
}
// The argument is the number of files in the first page, here 20,000. The iterations are fixed at
// 3 because each sets up a whole agent, and wall-clock time is used since the server is another
// process, whose work this thread's CPU time leaves out.
BENCHMARK(BM_CheckinRaisingTheApplicationPolicyVersionToPoliciesUpdated)
    ->Arg(20'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qm
