#pragma once

// An agent made but not started, for the tests of its roles: its session
// points at a test management server, its clock is manual, its log lines are
// recorded, no process of the machine is judged and no health service is
// there to stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/AgentCommunication.h"
#include "agent/core/HealthServiceHelper.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/core/testing/AgentTestPeers.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/sync/testing/PolicyDownloadFixture.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm::test {

using namespace std::chrono_literals;

// A health service that is never there: stopping it kills nothing.
class AbsentHealthService : public HealthServiceHelper {
  public:
    explicit AbsentHealthService(std::shared_ptr<AgentCommunication> communication)
        : HealthServiceHelper(std::move(communication), noActions()) {}
    void stopHealthService() override {}

  private:
    static Actions noActions() {
        Actions actions;
        actions.installLaunchJobIfMissing = [] {};
        actions.loadLaunchJob = [] { return true; };
        actions.runningPids = [] { return std::vector<pid_t>{}; };
        actions.kill = [](pid_t) {};
        actions.sleep = [](std::chrono::nanoseconds) {};
        return actions;
    }
};

// No process runs: the running-process killer of a policy change judges nothing of the machine's.
class NoProcesses : public ProcessInfoSource {
  public:
    int listAllPids(pid_t*, int) const override { return 0; }
    std::optional<std::string> pidPath(pid_t) const override { return std::nullopt; }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

// Holds the thread that logs a chosen line until the test lets it go, so that
// a test can act while an update stands between its download and its end.
class LineGate {
  public:
    void holdAt(std::string line) {
        std::lock_guard lock(mutex_);
        line_ = std::move(line);
    }
    void pass(const std::string& line) {
        std::unique_lock lock(mutex_);
        if (line_.empty() || line != line_) return;
        held_ = true;
        released_.wait_for(lock, 30s, [&] { return isReleased_; });
    }
    bool held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        isReleased_ = true;
        released_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::string line_;
    bool held_ = false;
    bool isReleased_ = false;
};

// The grants the authorization engine keeps, as a test sets them: right and
// process, and how long each still holds. The engine tells of a grant only
// to the very process that holds it.
class KeptGrants {
  public:
    void set(const std::string& right, const ProcessIdentity& holder, std::chrono::milliseconds left) {
        std::lock_guard lock(mutex_);
        grants_[{right, holder.pid}] = {holder, left};
    }
    std::optional<std::chrono::milliseconds> find(const std::string& right,
                                                  const ProcessIdentity& asker) const {
        std::lock_guard lock(mutex_);
        const auto found = grants_.find({right, asker.pid});
        if (found == grants_.end() || !found->second.first.sameProcess(asker)) return std::nullopt;
        return found->second.second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, pid_t>, std::pair<ProcessIdentity, std::chrono::milliseconds>> grants_;
};

// An agent made but not started: the tests call its check-in and update
// roles as the reporter and the timers would.
class ApplicationRoleFixture : public ::testing::Test, protected PolicyDownloadFixture {
  protected:
    void SetUp() override {
        Application::Collaborators c = Application::Collaborators::process();
        c.session = session;
        c.settings = settings;
        c.keychain = std::make_shared<KeychainManager>(
            std::make_shared<FileKeychain>((root.path() / "keychain").string()));
        c.clock = clock;
        c.makeCommunication = [this] {
            return AgentCommunication::create(identity, std::make_shared<FixedConsoleUserProvider>("alice"));
        };
        c.makeHealthServiceHelper = [](std::shared_ptr<AgentCommunication> communication) {
            return std::make_shared<AbsentHealthService>(std::move(communication));
        };
        // A sleep moves the manual clock on by its length.
        c.sleep = [this](std::chrono::nanoseconds duration) {
            sleeps.add(
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
                "ms");
            clock->advance(duration);
        };
        c.killProcess = [this](pid_t pid) { kills.add(std::to_string(pid)); };
        c.exitProcess = [this](int status) { exits.add(std::to_string(status)); };
        c.keptAuthorization = [this](const std::string& right, const ProcessIdentity& process) {
            return keptGrants.find(right, process);
        };
        c.log = [this, inner = c.log](OSLogType level, const std::string& line) {
            inner(level, line);
            if (isMainThread()) mainThreadLines.add(line);
            gate.pass(line);
        };
        application = Application::create(std::move(c));
        application->communication()->startListening();
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& l : logger->lines()) std::cerr << l.level << " " << l.message << "\n";
        const auto communication = application->communication();
        application->applicationStatus().forceStop->store(true);
        gate.release();
        std::weak_ptr<Application> gone = application;
        application.reset();
        // Updates still running hold the agent until their tasks end.
        EXPECT_TRUE(runMainLoopUntil([&] { return gone.expired(); }, 30s));
        communication->stop();
        // Blocks the agent's last work left on the main queue log into this
        // fixture: they run now, not in the next test of the program.
        drainMainQueue();
    }

    std::shared_ptr<Peer> connectUIAgent() {
        identity->set(kUIAgentPath, "com.quillmark.app.UIAgent");
        auto peer =
            Peer::connect(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return application->communication()->uiAgentCommunication->isRunning(); }));
        return peer;
    }

    // The main application, answering every call of the agent with `answer`.
    std::shared_ptr<Peer> connectApp(std::vector<XPCValue> answer = {}) {
        identity->set(kAppPath, "com.quillmark.app");
        auto peer = Peer::connect(AgentMessageProtocols::appV2(), AgentMessageProtocols::appReverse(),
                                  std::move(answer));
        EXPECT_TRUE(
            runMainLoopUntil([&] { return application->communication()->appCommunication->isRunning(); }));
        return peer;
    }

    // The policy store under the temporary root, with its storages built.
    void loadPolicyStore() {
        std::promise<bool> loaded;
        application->policyDatabase()->loadStore("BlockedFilePersistence",
                                                 (root.path() / "QuillmarkStorage.db").string(), false,
                                                 [&](bool success) { loaded.set_value(success); });
        auto future = loaded.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(future.get());
        ASSERT_TRUE(application->policyDatabase()->initializeStorages());
    }

    // The stop without ending the process. Its body waits for the main
    // queue, which this thread runs meanwhile.
    bool stopTheAgent() {
        auto stopped = std::async(std::launch::async, [this] { application->stopAgent(false); });
        return runMainLoopUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 30s);
    }

    bool waitForLine(const std::string& level, const std::string& line, std::size_t count = 1) {
        return runMainLoopUntil(
            [&] {
                const auto lines = logger->messages(level);
                return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
            },
            30s);
    }
    bool logged(const std::string& level, const std::string& line) {
        const auto lines = logger->messages(level);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The application-file cursors the policy downloads sent, in order.
    std::vector<std::string> fileCursorsSent() {
        std::vector<std::string> cursors;
        for (const auto& request : requestsTo("applicationFilesForOrg"))
            cursors.push_back(request.header("ApplicationFileVer").value_or(""));
        return cursors;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    // The agent's deadline guards read `clock`, so its facility stamps
    // deadlines on it. Were the process-wide facility first used here, it
    // would keep this clock, stopped at this test's end, for every later test
    // of the program, whose messages would then be past their guard times.
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    ScopedProcessInfoSource noProcesses{std::make_shared<NoProcesses>()};
    std::shared_ptr<AgentGlobalSettings> settings =
        std::make_shared<AgentGlobalSettings>(agentUserDefaults());
    std::shared_ptr<SwitchableIdentity> identity = std::make_shared<SwitchableIdentity>();
    LineGate gate;
    // The lines the agent wrote on the main thread, in order.
    EventLog mainThreadLines;
    EventLog exits;
    EventLog sleeps;
    EventLog kills;
    KeptGrants keptGrants;
    std::shared_ptr<Application> application;
};

}  // namespace qm::test
