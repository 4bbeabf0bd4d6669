#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/core/AgentCommunication.h"
#include "agent/core/HealthServiceHelper.h"
#include "agent/core/SessionStorage.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/proc/Subprocess.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/stores/CoreDataBaseStorage.h"
#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A policy store holding `count` application files, as a server's download
// leaves it: every column the agent writes, an empty process path included
// (a file without one does not load, and would only measure the error
// reports of 100,000 unloadable rows), and -1 for the size bounds a file
// without them is stored with.
void seedPolicyStore(std::int64_t count) {
    fs::create_directories(storeFolderPath());
    const auto container =
        QMPersistentContainer::load(*QMStoreModel::named(policyModelName), policyStoreURL(), false);
    CoreDataBaseStorage storage(container, std::make_shared<QMStoreOperationQueue>());
    const std::string hash(64, 'A');
    storage.performOnBackgroundContext([&](QMStoreContext& context) {
        context.replaceAll({"ApplicationFileItem"}, [&](QMStoreContext& write) {
            for (std::int64_t row = 0; row < count; ++row) {
                const std::string path =
                    "/Applications/App" + std::to_string(row) + ".app/Contents/MacOS/App";
                write.execute(
                    "INSERT INTO \"ApplicationFileItem\" (\"apiSource\", \"applicationFileId\", "
                    "\"applicationId\", "
                    "\"cert\", \"fileHash\", \"fullPath\", \"index\", \"installedBy\", \"maxSize\", "
                    "\"minSize\", \"processPath\") "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {"apps", row, "application-" + std::to_string(row % 500), "", hash, path, row, "", -1, -1,
                     ""});
            }
        });
    });
}

// The health service's answer without a health service.
class AllowingHealthService : public HealthServiceHelper {
  public:
    using HealthServiceHelper::HealthServiceHelper;
    bool startHealthService() override { return true; }
    void stopHealthService() override {}
};

Application::Collaborators benchCollaborators(const fs::path& root) {
    auto c = Application::Collaborators::process();
    SessionStorage::Sources sources;
    sources.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
    sources.log = [](OSLogType, const std::string&) {};
    c.session = std::make_shared<SessionStorage>(std::move(sources));
    c.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
    c.keychain =
        std::make_shared<KeychainManager>(std::make_shared<FileKeychain>((root / "keychain").string()));
    c.makeCommunication = [] {
        return AgentCommunication::create(std::make_shared<ProcessPeerIdentityResolver>(),
                                          std::make_shared<FixedConsoleUserProvider>(std::nullopt));
    };
    c.makeHealthServiceHelper = [](std::shared_ptr<AgentCommunication> communication) {
        return std::make_shared<AllowingHealthService>(std::move(communication));
    };
    c.exitProcess = [](int) {};
    c.log = [](OSLogType, const std::string&) {};
    return c;
}

// From the start on the main queue to the policy store's contents in memory
// ("Agent: Policy Storage initialized." at the end of the store loading):
// message listener, Endpoint Security client, the four stores and the fetch.
void BM_AgentStartToPolicyStorageInitialized(benchmark::State& state) {
    test::TemporarySystemRoot root;
    seedPolicyStore(state.range(0));
    for (auto _ : state) {
        auto application = Application::create(benchCollaborators(root.path()));
        application->start();
        if (!runMainLoopUntil([&] { return application->applicationStatus().dbInitialized->load(); }, 120s))
            state.SkipWithError("the stores never loaded");
        state.PauseTiming();
        application->communication()->stop();
        std::weak_ptr<Application> gone = application;
        application.reset();
        runMainLoopUntil([&] { return gone.expired(); }, 20s);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AgentStartToPolicyStorageInitialized)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    return -1;
}

// The whole agent program at rest once its stores are loaded: its resident
// memory (goal: under 60 MB), with the share of the loaded policy store
// measured against the same program started on an empty store.
void BM_AgentResidentMemoryAtRest(benchmark::State& state) {
    const fs::path program =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "agent/quillmark-agent";
    if (!fs::exists(program)) {
        state.SkipWithError("quillmark-agent is not built");
        return;
    }
    // Nothing leaves the machine: error reports go to a closed local port.
    test::ScopedEnvironmentVariable apiHost("QUILLMARK_API_HOST", "127.0.0.1:9");
    const auto measure = [&](std::int64_t files) -> std::int64_t {
        test::TemporarySystemRoot root;
        if (files > 0) seedPolicyStore(files);
        auto agent = Subprocess::spawn(program.string(), {});
        const fs::path log = root.path() / "Library/Logs/Quillmark/Quillmark-Agent.log";
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto first = text.find("Agent: Policy Storage initialized.");
            if (first != std::string::npos &&
                text.find("Agent: Policy Storage initialized.", first + 1) != std::string::npos)
                break;
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(2s);  // at rest
        const auto kilobytes = residentKilobytes(agent.pid());
        ::kill(agent.pid(), SIGKILL);
        agent.waitUntilExit();
        return kilobytes;
    };
    for (auto _ : state) {
        const auto empty = measure(0);
        const auto loaded = measure(state.range(0));
        if (empty < 0 || loaded < 0) {
            state.SkipWithError("the agent never loaded its stores");
            return;
        }
        state.counters["resident_MB"] = static_cast<double>(loaded) / 1024.0;
        state.counters["empty_store_resident_MB"] = static_cast<double>(empty) / 1024.0;
        state.counters["store_share_MB"] = static_cast<double>(loaded - empty) / 1024.0;
    }
}
BENCHMARK(BM_AgentResidentMemoryAtRest)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qm
