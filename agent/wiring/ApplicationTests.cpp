#include "agent/wiring/Application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <iostream>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/core/AgentCommunication.h"
#include "agent/core/HealthServiceHelper.h"
#include "agent/core/Products.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/testing/AgentTestPeers.h"
#include "agent/core/testing/RecordingAgentDelegates.h"
#include "agent/elevation/AdminGroupListener.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/elevation/UserConfigurationManager.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "agent/network-control/NetworkControlFilterProvider.h"
#include "agent/network-control/NetworkControlManager.h"
#include "agent/pinfolding/PinfoldingExecuteEventMonitor.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/sync/testing/PolicyDownloadFixture.h"
#include "agent/wiring/AgentEntry.h"
#include "agent/wiring/ApplicationError.h"
#include "platform/disk/DiskFacility.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/network-extension/NEFacility.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/Subprocess.h"
#include "platform/security/keychain/Keychain.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/AgentDataRemoval.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/DisksManager.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationUtils.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/elevation/testing/ElevationConfigurationPrinting.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/stores/QMStoreLocations.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::kAppPath;
using test::kUIAgentPath;
using test::Peer;
using test::SwitchableIdentity;

// The health service's answer without a health service; `onStart` runs once
// the message listener is up.
class ScriptedHealthService : public HealthServiceHelper {
  public:
    // The base class is given actions that do nothing, so neither launch jobs nor processes of the
    // machine are touched. The start asks for health before it makes an events client, so whatever
    // onStart sets up is there for the first client attempt.
    ScriptedHealthService(std::shared_ptr<AgentCommunication> communication, bool allow,
                          std::function<void()> onStart)
        : HealthServiceHelper(std::move(communication), noActions()),
          allow_(allow),
          onStart_(std::move(onStart)) {}
    bool startHealthService() override {
        if (onStart_) onStart_();
        return allow_;
    }
    // Counted instead of carried out. The counter is atomic because a stop may run on another
    // thread than the test that reads it.
    void stopHealthService() override { stops.fetch_add(1); }
    std::atomic<int> stops{0};

  private:
    // Every action is replaced: loading the launch job claims success, no health process is found
    // running, and killing and sleeping have no effect.
    static Actions noActions() {
        Actions actions;
        actions.installLaunchJobIfMissing = [] {};
        actions.loadLaunchJob = [] { return true; };
        actions.runningPids = [] { return std::vector<pid_t>{}; };
        actions.kill = [](pid_t) {};
        actions.sleep = [](std::chrono::nanoseconds) {};
        return actions;
    }
    bool allow_;
    std::function<void()> onStart_;
};

// No process runs: the running-process killer judges nothing of the machine's.
class NoProcesses : public ProcessInfoSource {
  public:
    // Zero listed processes means there is nothing to look up; the other lookups answer with no
    // value for the same reason.
    int listAllPids(pid_t*, int) const override { return 0; }
    std::optional<std::string> pidPath(pid_t) const override { return std::nullopt; }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

// Its start throws the error the entry point has to turn into an orderly end, without needing a
// disk facility at all.
class FailingDiskTracker : public DiskTracker {
  public:
    void start() override { throw Error("DisksManager: Cannot create disk session"); }
    std::optional<DiskInfo> getDiskInfo(const std::string&) const override { return std::nullopt; }
};

// A check-in answer the reporter takes.
const std::string kCheckinAnswer =
    R"({"shouldRestart":false,"policyRefreshIntervalSeconds":30,"policyVersion":7,"storagePolicyVersion":3,)"
    R"("nacPolicyVersion":4,"organizationId":"org-1"})";

// Whole seconds, cut off rather than rounded: 5 s becomes "5s" and 1500 ms would become "1s". The
// tests compare sleeps as these texts.
std::string secondsText(std::chrono::nanoseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
}

// Owns one agent at a time together with the doubles it runs on. The inherited download fixture
// supplies the scripted server, the session and the temporary root; this class adds the recorders,
// the hooks and the waits that keep the main queue moving.
class ApplicationTest : public ::testing::Test, protected test::PolicyDownloadFixture {
  protected:
    ApplicationTest() {
        // Starts without a registration, so one can come only from the keychain or from a
        // hand-over that the test makes itself.
        session->setComputerRegisterInfo({});
        // The elevation control manager hashes sudo once when the agent is
        // made; a machine always has it.
        fs::create_directories(root.path() / "usr/bin");
        std::ofstream(root.path() / "usr/bin/sudo") << "sudo";
    }

    // Ends the agent in a fixed order: flag, sleepers, ownership, then communication. A test may
    // call it early; application is then null, and the framework's own call returns after the
    // failure log.
    void TearDown() override {
        if (HasFailure())
            for (const auto& l : logger->lines()) std::cerr << l.level << " " << l.message << "\n";
        if (!application) return;
        // Held separately because the agent is given up before its communication is stopped.
        const auto communication = application->communication();
        // A check-in task still retrying ends at its next look at the flag.
        application->applicationStatus().forceStop->store(true);
        // Comes after the flag is raised, so a retry loop woken from its sleep finds the stop and
        // ends instead of beginning another round.
        releaseSleepers();
        std::weak_ptr<Application> gone = application;
        application.reset();
        // The last owner may be a block on a pool thread, which then runs the
        // agent's destruction: the events clients stop and log there. Expiry
        // is only its start; the collaborators go last, at its end, and the
        // test (and the process) must not end before that.
        EXPECT_TRUE(runMainLoopUntil([&] { return gone.expired() && agentCollaborators_.expired(); }, 20s));
        communication->stop();
        communication->healthServiceCommunication->stop();
    }

    // Begins with the process's own collaborators and replaces those that would reach outside the
    // test. Most of the replacements capture the fixture, so the agent must not outlive it; the
    // teardown waits for that.
    Application::Collaborators collaborators() {
        Application::Collaborators c = Application::Collaborators::process();
        c.session = session;
        c.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
        c.keychain = keychain;
        c.makeCommunication = [this] {
            return AgentCommunication::create(identity, std::make_shared<FixedConsoleUserProvider>("alice"));
        };
        // The helper is kept in the fixture as well, so a test can read how often it was stopped
        // after the agent has made it.
        c.makeHealthServiceHelper = [this](std::shared_ptr<AgentCommunication> communication) {
            health = std::make_shared<ScriptedHealthService>(std::move(communication), healthAllows,
                                                             onHealthService);
            return health;
        };
        // Each attempt is counted and uses up one refusal from the front of the list; once the
        // list is empty a real client is created. Three refusals therefore mean four attempts, the
        // last one successful.
        c.makeEventsClient =
            [this](ESEventDeciders deciders) -> std::shared_ptr<EndpointSecurityEventsClient> {
            std::optional<QMESClientError::Case> refusal;
            {
                std::lock_guard lock(mutex_);
                ++clientAttempts_;
                if (!clientRefusals_.empty()) {
                    refusal = clientRefusals_.front();
                    clientRefusals_.erase(clientRefusals_.begin());
                }
            }
            if (refusal) throw QMESClientError(*refusal);
            {
                std::lock_guard lock(mutex_);
                // Copied before the deciders are moved into the client. A test can then inspect
                // the very monitors the client consults, and until forgetMadeDeciders is called
                // the copy also keeps them alive.
                madeDeciders_ = deciders;
            }
            return EndpointSecurityEventsClient::create(std::move(deciders));
        };
        // Recorded and over at once unless a test sets onSleep, so a five-second retry costs no
        // real time and still shows up as "5s".
        c.sleep = [this](std::chrono::nanoseconds duration) {
            sleeps.add(secondsText(duration));
            if (onSleep) onSleep(duration);
        };
        // A token that lives as long as some copy of the exitProcess function does. Its weak
        // reference expires when the agent's collaborators are destroyed, which is later than the
        // moment the agent's own weak reference expires.
        const auto collaboratorsHeld = std::make_shared<int>(0);
        agentCollaborators_ = collaboratorsHeld;
        c.exitProcess = [this, collaboratorsHeld](int status) { exits.add(std::to_string(status)); };
        // The line is recorded before the hook runs. A test waiting for the line can therefore
        // wake while the hook is still at work, and needs a signal of its own if it depends on the
        // hook's result.
        c.log = [this, inner = c.log](OSLogType level, const std::string& line) {
            inner(level, line);
            if (onLog) onLog(line);
        };
        return c;
    }

    // Makes the agent without starting it. The keychain is read at this point, so a stored
    // registration has to be saved beforehand.
    void create() { application = Application::create(collaborators()); }
    // Written without the mutex, so it belongs before the start, when no client is being made yet.
    void refuseClients(std::vector<QMESClientError::Case> refusals) { clientRefusals_ = std::move(refusals); }
    int clientAttempts() {
        std::lock_guard lock(mutex_);
        return clientAttempts_;
    }
    // The deciders the last events client was made with.
    ESEventDeciders madeDeciders() {
        std::lock_guard lock(mutex_);
        return madeDeciders_;
    }

    // Drops the fixture's copy of the deciders for tests that check whether something they refer
    // to is released.
    void forgetMadeDeciders() {
        std::lock_guard lock(mutex_);
        madeDeciders_ = {};
    }

    // A sleep that waits until the test lets it go (or the fixture ends).
    void holdSleepers() {
        // The sleeper announces itself and then blocks until released, for at most 20 seconds. The
        // notification precedes the increment, but the mutex is held for both, so a woken waiter
        // reads the new count.
        onSleep = [this](std::chrono::nanoseconds) {
            std::unique_lock lock(mutex_);
            sleeping_.notify_all();
            ++sleepersWaiting_;
            released_.wait_for(lock, 20s, [&] { return sleepersReleased_; });
        };
    }
    // The count does not go down again, so a sleeper that arrived before this call is found as
    // well.
    bool waitForSleeper() {
        std::unique_lock lock(mutex_);
        return sleeping_.wait_for(lock, 20s, [&] { return sleepersWaiting_ > 0; });
    }
    // The release lasts: the flag is not lowered again, so later sleeps under the same hook return
    // at once.
    void releaseSleepers() {
        std::lock_guard lock(mutex_);
        sleepersReleased_ = true;
        released_.notify_all();
    }

    // Counts all occurrences since the test began, not just those after the call. The policy
    // store's line needs a count of 2 when a test wants the contents in memory, because it is
    // written once when the store opens and again after the fetch.
    bool waitForLine(const std::string& level, const std::string& line, std::size_t count = 1) {
        const auto seen = [&] {
            const auto lines = logger->messages(level);
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
        };
        // The main queue runs meanwhile: some of the agent's work is queued there.
        return runMainLoopUntil(seen, 20s);
    }
    // Looks once, without waiting and without running the main queue. It suits lines that must
    // already be there, and lines that must be absent.
    bool logged(const std::string& level, const std::string& line) {
        const auto lines = logger->messages(level);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Saves both halves of a registration, since one half alone is not accepted. Call it before
    // create().
    void registerInKeychain() {
        keychain->saveAuthKey("key-1", true);
        keychain->saveComputerId("computer-1", true);
    }
    // The agent's deadline guards read `clock`, so the facility must stamp
    // its deadlines on that clock too: the process-wide one keeps whatever
    // clock was installed when it was first used, perhaps a finished test's,
    // and against it every AUTH message may already be past its guard time.
    // It outlives the agent, which TearDown ends.
    void deliverOn(std::shared_ptr<Clock> clock) {
        // To be called before the agent is created, so that its clients register with this
        // facility and not with an earlier one.
        ownFacility_.emplace(std::make_shared<es::Facility>(clock));
    }

    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    // Installed for the whole life of the fixture, so policies loaded during a test find no real
    // process to judge.
    ScopedProcessInfoSource noProcesses{std::make_shared<NoProcesses>()};
    // Backed by a file beneath the temporary root, which keeps the machine's own keychain out of
    // the test.
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(
        std::make_shared<FileKeychain>((root.path() / "keychain").string()));
    std::shared_ptr<SwitchableIdentity> identity = std::make_shared<SwitchableIdentity>();
    bool healthAllows = true;
    std::function<void()> onHealthService;
    std::shared_ptr<ScriptedHealthService> health;
    std::function<void(std::chrono::nanoseconds)> onSleep;
    // Runs on the thread that wrote the line, after it is in the log.
    std::function<void(const std::string&)> onLog;
    // Texts in the order they were recorded: sleeps as whole seconds, exits as status numbers. An
    // exit is merely noted, so the code after exitProcess goes on running in a test.
    test::EventLog sleeps;
    test::EventLog exits;
    std::shared_ptr<Application> application;

  private:
    // Guards the sleeper state, the refusals, the attempt count and the kept deciders, which the
    // agent's threads and the test both use.
    std::mutex mutex_;
    std::condition_variable sleeping_;
    std::condition_variable released_;
    int sleepersWaiting_ = 0;
    bool sleepersReleased_ = false;
    std::vector<QMESClientError::Case> clientRefusals_;
    int clientAttempts_ = 0;
    ESEventDeciders madeDeciders_;
    // Alive while the last agent made holds its collaborators.
    std::weak_ptr<void> agentCollaborators_;
    std::optional<es::ScopedFacility> ownFacility_;
};

// Also checks that two separately built errors of the same case compare equal, so errors can be
// compared by their case.
TEST(ApplicationErrorTest, DescribesEachCase) {
    const std::vector<std::pair<ApplicationError::Case, std::string>> cases{
        {ApplicationError::Case::installKeyError, "Install key is invalid"},
        {ApplicationError::Case::baselineFetchError, "Baseline Storage internal error"}};
    for (const auto& [kind, text] : cases) EXPECT_EQ(ApplicationError(kind).what(), text);
    EXPECT_EQ(ApplicationError(ApplicationError::Case::baselineFetchError),
              ApplicationError(ApplicationError::Case::baselineFetchError));
}

// The entry point returns 0 even when the start fails, so the failure shows in three other places:
// the error line, the main loop that did not run, and the absence of the listener's file.
TEST_F(ApplicationTest, EntryLogsTheVersionLinesAndADiskTrackerFailureEndsItBeforeAnyListener) {
    ScopedDiskTracker failing(std::make_shared<FailingDiskTracker>());
    AgentEntry entry;
    entry.openLog = [] {};
    entry.makeApplication = [this] { return Application::create(collaborators()); };
    bool ranLoop = false;
    entry.runMainLoop = [&] { ranLoop = true; };

    EXPECT_EQ(runAgent(entry), 0);
    EXPECT_FALSE(ranLoop);
    // The separator and the version line come before anything that can fail. The test program
    // carries no version information, which is why the fallback wording is expected in the second
    // line.
    EXPECT_EQ(logger->messages("info").at(0), std::string(43, '-'));
    EXPECT_EQ(logger->messages("info").at(1),
              "Agent: Starting Quillmark Agent. Version: error getting Quillmark Agent version, build error "
              "getting Quillmark Agent build number");
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"Agent: Cannot start: DisksManager: Cannot create disk session"});
    // A listener leaves an entry named after its service beneath var/run/xpc, so a missing entry
    // shows that none was started.
    EXPECT_FALSE(fs::exists(root.path() / "var/run/xpc" / AgentCommunication::serviceName));
}

// The same with the agent's own tracker over a disk facility that refuses
// a session: the tracker's line, then the entry's, and no main loop.
TEST_F(ApplicationTest, EntryWithTheDiskTrackerLogsARefusedDiskSessionAndEndsBeforeAnyListener) {
    const auto disks = DiskFacility::startupVolumeOnly();
    // Set before the tracker starts, because the session is asked for during that start.
    disks->setFailsSession(true);
    ScopedDiskFacility scopedDisks(disks);
    ScopedDiskTracker tracker(std::make_shared<DisksManager>());
    AgentEntry entry;
    entry.openLog = [] {};
    entry.makeApplication = [this] { return Application::create(collaborators()); };
    bool ranLoop = false;
    entry.runMainLoop = [&] { ranLoop = true; };

    EXPECT_EQ(runAgent(entry), 0);
    EXPECT_FALSE(ranLoop);
    // Two lines for one failure: the tracker writes its own before it throws, and the entry point
    // then adds the prefix and the same message. The comparison covers their order and that there
    // are no others.
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{"DisksManager: Cannot create disk session",
                                        "Agent: Cannot start: DisksManager: Cannot create disk session"}));
    EXPECT_FALSE(fs::exists(root.path() / "var/run/xpc" / AgentCommunication::serviceName));
}

// Runs the real program as a child process, since the log file and its first lines come from parts
// of the entry that the other tests replace.
TEST(AgentProgramTest, LogsTheSeparatorAndVersionLinesFirstUnderATemporaryRoot) {
    test::TemporarySystemRoot root;
    // Error reports go to a closed local port: nothing leaves the machine.
    test::ScopedEnvironmentVariable apiHost("QUILLMARK_API_HOST", "127.0.0.1:9");
    // The root and the API host are set before the spawn, because the child takes over its
    // environment at that moment.
    auto agent = Subprocess::spawn(QM_AGENT_PROGRAM, {});
    const fs::path log = root.path() / "Library/Logs/Quillmark/Quillmark-Agent.log";
    // Reads the file afresh at each call. While the file does not exist yet the result is empty,
    // which lets the wait below simply poll its size.
    const auto lines = [&] {
        std::vector<std::string> read;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) read.push_back(line);
        return read;
    };
    EXPECT_TRUE(runMainLoopUntil([&] { return lines().size() >= 2; }, 20s));
    ::kill(agent.pid(), SIGKILL);
    // The child would go on in its main loop, so it is killed once the two lines are there.
    // Waiting for its exit collects it and makes the final reading of the file stable.
    agent.waitUntilExit();

    const auto written = lines();
    ASSERT_GE(written.size(), 2u);
    // Compared by ending, because the logger puts text of its own in front of the level.
    EXPECT_TRUE(written[0].ends_with("[INFO] " + std::string(43, '-'))) << written[0];
    EXPECT_TRUE(
        written[1].ends_with("[INFO] Agent: Starting Quillmark Agent. Version: error getting Quillmark Agent "
                             "version, build error getting Quillmark Agent build number"))
        << written[1];
}

// Making the application throws on purpose: runAgent takes the exception as a failed start, and
// the recorded order then holds just the two steps that came before it.
TEST(AgentEntryTest, SystemExtensionModeComesFirstAndRegistersTheAgentsContentFilter) {
    std::vector<std::string> order;
    AgentEntry entry;
    entry.startSystemExtensionMode = [&] { order.push_back("system extension"); };
    entry.openLog = [&] { order.push_back("log"); };
    entry.makeApplication = [&]() -> std::shared_ptr<Application> { throw std::runtime_error("stop here"); };
    entry.runMainLoop = [] {};
    const auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger(logger);
    runAgent(entry);
    EXPECT_EQ(order, (std::vector<std::string>{"system extension", "log"}));

    const auto facility = std::make_shared<ne::Facility>();
    ne::ScopedFacility scopedFacility(facility);
    ScopedNetworkControlManager manager(std::make_shared<NetworkControlManager>());
    // The second half uses the process's real entry functions against a scoped facility. The cast
    // then checks the kind of provider that was registered, not merely that there is one.
    AgentEntry::process().startSystemExtensionMode();
    ASSERT_TRUE(facility->hasRegisteredProvider());
    EXPECT_TRUE(std::dynamic_pointer_cast<NetworkControlFilterProvider>(facility->startFilter()));
    EXPECT_TRUE(facility->waitForStartCompletion());
}

// The replaced main loop just notes that it was called, so the queued start has not run when
// runAgent returns. The negative check right after depends on this; the wait that follows runs the
// main queue and with it the start.
TEST_F(ApplicationTest, EntryQueuesTheStartOnTheMainQueueAndRunsTheLoop) {
    AgentEntry entry;
    entry.openLog = [] {};
    entry.makeApplication = [this] { return Application::create(collaborators()); };
    bool ranLoop = false;
    entry.runMainLoop = [&] { ranLoop = true; };

    // The second argument hands the agent over to the fixture, which then ends it like any other.
    EXPECT_EQ(runAgent(entry, &application), 0);
    EXPECT_TRUE(ranLoop);
    EXPECT_FALSE(logged("info", "Agent: Initializing Quillmark Agent Endpoint Security client..."));
    ASSERT_TRUE(waitForLine("info", "Agent: Initializing storage..."));
    EXPECT_TRUE(fs::exists(root.path() / "var/run/xpc" / AgentCommunication::serviceName));
}

// Three refusals followed by a success give three log lines, three sleeps of "5s" and four
// attempts. The start waits on the calling thread, so all of this is settled once start() has
// returned.
TEST_F(ApplicationTest, FullDiskAccessIsAwaitedFiveSecondsAtATimeWithOneLineAndOneNoticePerRefusal) {
    std::shared_ptr<Peer> app;
    // The app connects from within the health check, the last moment before the first client
    // attempt, so that a peer is present to receive the notice about the very first refusal.
    onHealthService = [&] {
        app = Peer::connect(AgentMessageProtocols::appV2(), AgentMessageProtocols::appReverse());
        ASSERT_TRUE(
            runMainLoopUntil([&] { return application->communication()->appCommunication->isRunning(); }));
    };
    refuseClients({QMESClientError::Case::fullDiskAccessError, QMESClientError::Case::fullDiskAccessError,
                   QMESClientError::Case::fullDiskAccessError});
    create();
    application->start();

    const std::string refusal =
        "Agent: Full Disk Access required to start Endpoint Security. Retrying in 5 seconds...";
    const auto info = logger->messages("info");
    EXPECT_EQ(std::count(info.begin(), info.end(), refusal), 3);
    EXPECT_EQ(sleeps.events(), (std::vector<std::string>{"5s", "5s", "5s"}));
    EXPECT_EQ(clientAttempts(), 4);
    EXPECT_TRUE(application->applicationStatus().esInitialized->load());
    // The connection's own catch-up calls (group key, debug options, custom server) are left out.
    const auto startCalls = [&] {
        std::vector<std::string> calls;
        for (auto& event : app->recorder->events())
            if (event.starts_with("fullDiskAccess") || event.starts_with("endpointSecurity"))
                calls.push_back(std::move(event));
        return calls;
    };
    // The notices reach the peer on another thread, so their number is awaited before their order
    // is compared: three requests for access, then the one success.
    ASSERT_TRUE(runMainLoopUntil([&] { return startCalls().size() >= 4; }, 20s));
    EXPECT_EQ(startCalls(),
              (std::vector<std::string>{
                  "fullDiskAccessRequiredWithReply:", "fullDiskAccessRequiredWithReply:",
                  "fullDiskAccessRequiredWithReply:", "endpointSecurityInitializedWithReply:"}));
    EXPECT_TRUE(logged("info", "Agent: Initializing storage..."));
}

TEST_F(ApplicationTest, AStopWhileFullDiskAccessIsAwaitedEndsTheWaitInsteadOfHangingTheStop) {
    // Fifty refusals are far more than the test uses up. If the wait ignored the stop, the attempt
    // count would climb past the 1 expected below.
    refuseClients(std::vector<QMESClientError::Case>(50, QMESClientError::Case::fullDiskAccessError));
    std::future<void> stopped;
    std::once_flag once;
    // The uninstall's stop arrives while the start waits out a refusal on
    // the main queue, which the stop's body needs.
    onSleep = [&](std::chrono::nanoseconds) {
        std::call_once(once, [&] {
            stopped = std::async(std::launch::async, [&] { application->stopAgent(false); });
            const auto& forceStop = application->applicationStatus().forceStop;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // Holds the start inside its sleep until the stop has raised its flag, so the very
            // next look at the flag has to end the wait. The deadline turns a missing flag into a
            // failure instead of a hang.
            while (!forceStop->load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ASSERT_TRUE(forceStop->load());
        });
    };
    create();
    application->start();

    // The start has returned by now and this thread can run the main queue, which the stop's body
    // has been waiting for.
    ASSERT_TRUE(runMainLoopUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_EQ(clientAttempts(), 1);
    EXPECT_FALSE(application->applicationStatus().esInitialized->load());
    EXPECT_FALSE(logged("info", "Agent: Initializing storage..."));
}

// Lack of access can be granted later and is worth waiting for; this error is treated as final.
// The recorded exit does not really end the process, so the last check also shows that the start
// does not go on to the stores.
TEST_F(ApplicationTest, AnyOtherClientErrorEndsTheProcessWithStatusOneWithoutRetrying) {
    refuseClients({QMESClientError::Case::entitlementError});
    create();
    application->start();

    EXPECT_EQ(exits.events(), std::vector<std::string>{"1"});
    EXPECT_EQ(clientAttempts(), 1);
    EXPECT_TRUE(sleeps.events().empty());
    const auto errors = logger->messages("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), std::string("Agent: Error initializing Events Monitor. ") +
                                 QMESClientError(QMESClientError::Case::entitlementError).what() +
                                 ". Restarting...");
    EXPECT_FALSE(logged("info", "Agent: Initializing storage..."));
}

// The poll for the UI agent is caught in its two-second sleep, so the connection is made at a
// known point: no message before the release, one after it.
TEST_F(ApplicationTest, HealthRefusalCreatesNoClientAndSendsOneFatalMessageOnceTheUIAgentConnects) {
    healthAllows = false;
    holdSleepers();
    create();
    application->start();

    EXPECT_TRUE(logged("error", "Agent: Health Service forced Agent to stop."));
    EXPECT_EQ(clientAttempts(), 0);
    EXPECT_FALSE(application->applicationStatus().esInitialized->load());
    ASSERT_TRUE(waitForSleeper());
    EXPECT_EQ(sleeps.events(), std::vector<std::string>{"2s"});

    // The identity has to change before the connection is made, because the peer is judged by the
    // path and identifier it presents then.
    identity->set(kUIAgentPath, "com.quillmark.app.UIAgent");
    const auto ui =
        Peer::connect(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
    ASSERT_TRUE(
        runMainLoopUntil([&] { return application->communication()->uiAgentCommunication->isRunning(); }));
    EXPECT_TRUE(ui->recorder->events().empty());
    releaseSleepers();
    ASSERT_TRUE(ui->recorder->waitFor(1));
    // The poll's task holds the agent until it has ended.
    ASSERT_TRUE(runMainLoopUntil([&] { return application.use_count() == 1; }, 20s));
    EXPECT_EQ(ui->recorder->events(), std::vector<std::string>{"showFatalErrorAgentMessageWithReply:"});
    EXPECT_FALSE(logged("info", "Agent: Initializing storage..."));
}

// The first open or fetch fails on plain text, the files are removed and the loading succeeds with
// a new store. The second appearance of the initialized line shows that the contents were fetched
// too.
TEST_F(ApplicationTest, ADamagedPolicyStoreIsRemovedFileByFileAndLoadedAfresh) {
    fs::create_directories(storeFolderPath());
    for (const auto* suffix : {"", "-shm"}) std::ofstream(policyStoreURL() + suffix) << "not a database";
    create();
    application->start();

    ASSERT_TRUE(waitForLine("info", "Agent: Policy Storage initialized.", 2));
    std::vector<std::string> removals;
    for (const auto& line : logger->messages("info"))
        if (line.starts_with("Agent: Removing unsupported DB file")) removals.push_back(line);
    // Sorted because a directory lists its entries in no particular order.
    std::sort(removals.begin(), removals.end());
    EXPECT_EQ(removals,
              (std::vector<std::string>{"Agent: Removing unsupported DB file 'QuillmarkStorage.db'",
                                        "Agent: Removing unsupported DB file 'QuillmarkStorage.db-shm'"}));
    EXPECT_TRUE(application->applicationStatus().dbInitialized->load());
}

TEST_F(ApplicationTest, LoadedStoresConnectNetworkControlToTheAgent) {
    const auto manager = std::make_shared<NetworkControlManager>();
    // Installed before the start, because the loading looks up the shared manager when it sets the
    // delegate.
    ScopedNetworkControlManager scoped(manager);
    create();
    application->start();
    // Once for the store, once for its contents.
    ASSERT_TRUE(waitForLine("info", "Agent: Policy Storage initialized.", 2));
    // The cast matters: a base class part of an object can lie at a different address than the
    // object itself, so the agent's pointer is converted to the delegate type before the
    // comparison.
    EXPECT_EQ(manager->delegate().get(), static_cast<NetworkControlManagerDelegate*>(application.get()));
}

// The monitor is made by the agent and handed to the manager. If it held the manager strongly the
// two would keep each other alive, and the weak reference would not expire after the agent, the
// scope and the local pointer are gone.
TEST_F(ApplicationTest, TheNetworkPinfoldingMonitorDoesNotKeepItsNetworkControlAlive) {
    std::weak_ptr<NetworkControlManager> released;
    {
        const auto manager = std::make_shared<NetworkControlManager>();
        released = manager;
        ScopedNetworkControlManager scoped(manager);
        create();
        application->start();
        ASSERT_TRUE(waitForLine("info", "Agent: Policy Storage initialized.", 2));
        TearDown();  // the agent ends here
        // Storage control's decider, which the fixture keeps, holds network
        // control's caches too.
        forgetMadeDeciders();
    }
    EXPECT_TRUE(released.expired());
}

// The first two of the other names contain the whole name of the store being deleted, so a test by
// containment would take them along. No start is needed, as deleteDatabaseFiles works on the files
// alone.
TEST_F(ApplicationTest, DeletingTheConfigurationStoreKeepsTheElevationDatabase) {
    create();
    fs::create_directories(storeFolderPath());
    const std::vector<std::string> own{"ConfigurationStorage.db", "ConfigurationStorage.db-wal",
                                       "ConfigurationStorage.db-shm", "ConfigurationStorage.db-journal"};
    const std::vector<std::string> others{"ElevationConfigurationStorage.db",
                                          "ElevationConfigurationStorage.db-wal", "QuillmarkStorage.db"};
    for (const auto& names : {own, others})
        for (const auto& name : names) std::ofstream(storeFolderPath() + name) << "x";

    EXPECT_TRUE(application->deleteDatabaseFiles(configurationStoreURL()));
    for (const auto& name : own) EXPECT_FALSE(fs::exists(storeFolderPath() + name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(storeFolderPath() + name)) << name;
    // Collected as a set, because the order of removal follows the directory listing. Comparing
    // whole sets also catches a line about a file that does not belong to the store.
    std::set<std::string> removals;
    for (const auto& line : logger->messages("info"))
        if (line.starts_with("Agent: Removing unsupported DB file")) removals.insert(line);
    std::set<std::string> expected;
    for (const auto& name : own) expected.insert("Agent: Removing unsupported DB file '" + name + "'");
    EXPECT_EQ(removals, expected);
}

TEST_F(ApplicationTest, AnUnlistableStoreFolderIsFatalAndEndsTheProcessFiveSecondsLater) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock(clock);
    deliverOn(clock);
    // A file where the folder should be: the store cannot be opened, nor its folder listed.
    fs::create_directories(fs::path(storeFolderPath()).parent_path().parent_path());
    // The folder's path ends in a slash, so the first parent_path merely strips that slash and
    // yields the folder itself; the second yields its parent. The parent is created, and a plain
    // file then takes the folder's own place.
    std::ofstream(fs::path(storeFolderPath()).parent_path()) << "in the way";
    create();
    application->start();

    // The exit is scheduled before this line is written, so once the line is seen the timer exists
    // and the clock may be moved.
    ASSERT_TRUE(waitForLine("error", "Agent: Fatal error, cannot initialize policy database. Restarting..."));
    const auto errors = logger->messages("error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line.starts_with("Agent: Error removing database QuillmarkStorage. ");
    }));
    EXPECT_TRUE(exits.events().empty());
    // 4900 ms must not be enough and another 100 ms must be, which pins the delay to exactly five
    // seconds. The zero timeout checks the present state without giving a late exit time to
    // arrive.
    clock->advance(4900ms);
    EXPECT_FALSE(exits.waitFor(1, 0s));
    clock->advance(100ms);
    ASSERT_TRUE(exits.waitFor(1));
    EXPECT_EQ(exits.events(), std::vector<std::string>{"1"});
    EXPECT_FALSE(application->applicationStatus().dbInitialized->load());
}

// The stop closes the policy store, so the fetch gets no contents. With the stop flag raised this
// has to end the chain quietly, not schedule the exit that follows the same condition in a running
// agent.
TEST_F(ApplicationTest, AStopWhileTheStoresLoadKeepsTheProcess) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock(clock);
    deliverOn(clock);
    std::once_flag once;
    onLog = [&](const std::string& line) {
        // The uninstall's stop lands between the policy store and its fetch,
        // on the completion thread of the store.
        if (line == "Agent: Policy Storage initialized.")
            std::call_once(once, [&] { application->stopAgent(false); });
    };
    create();
    application->start();

    ASSERT_TRUE(waitForLine("error", "Agent: Error fetching policy storage. Exiting..."));
    // Moves past the five seconds after which an exit would come due, so an exit queued by mistake
    // would be recorded before the final check.
    clock->advance(5s);
    // The chain and any exit it queued hold the agent until they have run.
    ASSERT_TRUE(runMainLoopUntil([&] { return application.use_count() == 1; }, 20s));
    EXPECT_TRUE(exits.events().empty());
    EXPECT_FALSE(application->applicationStatus().dbInitialized->load());
}

TEST_F(ApplicationTest, AFirstStartAsksForEveryKindOfPolicyInFull) {
    // Versions other than -1 are planted first, so the checks below prove that the loading reset
    // them and not that they were still at a default.
    session->setApplicationPolicyVersion(5);
    session->setStoragePolicyVersion(5);
    session->setNacPolicyVersion(5);
    create();
    application->start();

    ASSERT_TRUE(waitForLine("info", "Agent: Policy Storage initialized.", 2));
    EXPECT_EQ(session->applicationPolicyVersion(), -1);
    EXPECT_EQ(session->storagePolicyVersion(), -1);
    EXPECT_EQ(session->nacPolicyVersion(), -1);
    const auto debug = logger->messages("debug");
    for (const auto* line :
         {"Agent: No Application Policies found. Setting version to default to re-download.",
          "Agent: No Storage Policies found. Setting version to default to re-download.",
          "Agent: No Network Policies found. Setting version to default to re-download."})
        EXPECT_TRUE(logged("debug", line)) << line;
    // Without a registration the agent waits for the main application's hand-over.
    ASSERT_TRUE(waitForLine("debug", "Agent: Quillmark Agent is not fully initialized, waiting..."));
    // Stores and events client are ready by now and just the registration is missing, so
    // monitoring has to hold back.
    EXPECT_FALSE(application->applicationStatus().initializedAndRunning->load());

    // The road of the start, store by store; the stored modules' lines are
    // cut at their values.
    std::vector<std::string> road;
    for (auto line : logger->messages("info")) {
        if (!line.starts_with("Agent: ") || line.starts_with("Agent: SIP status") ||
            line.starts_with("Agent: No computer register info"))
            continue;
        // Cut after the prefix so that the descriptions of the stored modes and products do not
        // become part of this expectation. The options line stays whole, because its defaults are
        // checked.
        for (const auto* cut : {"Agent: Current maintenance modes: ", "Agent: Current products: "})
            if (line.starts_with(cut)) line = cut;
        road.push_back(line);
    }
    // The policy store's line stands twice, first for the opened store and last for its contents.
    // The elevation line carries JSON version 0, as a new database has not stored any.
    EXPECT_EQ(road, (std::vector<std::string>{
                        "Agent: Initializing Quillmark Agent Endpoint Security client...",
                        "Agent: Looks like Quillmark Agent is healthy. Starting...",
                        "Agent: Initializing storage...", "Agent: Policy Storage initialized.",
                        "Agent: Baseline Storage initialized.", "Agent: Configuration Storage initialized.",
                        "Agent: Elevation configuration storage initialized.",
                        "Agent: Current Elevation Configuration version - 2. Json version - 0",
                        "Agent: Fetching policy storage...",
                        "Agent: Current maintenance modes: ", "Agent: Current products: ",
                        "Agent: Current options: Options(debug: false, "
                        "allowSilentUninstall: false)",
                        "Agent: Policy Storage initialized."}));
}

// The elevation configuration lines of the start, in order.
std::vector<std::string> elevationConfigurationLines(const test::RecordingLogger& logger) {
    // Puts the level in front of each message, so a test can compare level, wording and order in
    // one go.
    std::vector<std::string> lines;
    for (const auto& line : logger.lines())
        if (line.message.starts_with("Elevation Configuration Manager: ") ||
            line.message.starts_with("Agent: Current Elevation Configuration"))
            lines.push_back(line.level + " " + line.message);
    return lines;
}

// Two saved lines are expected: one when the manager generates the default, and one when the
// startup configuration is applied with saving switched on. Both the control manager and its
// authorization manager must hold the same configuration.
TEST_F(ApplicationTest, AFirstStartAppliesTheBuiltInElevationConfigurationAndSavesIt) {
    create();
    application->start();

    ASSERT_TRUE(waitForLine("info", "Agent: Fetching policy storage..."));
    const auto builtIn = makeDefaultElevationConfiguration();
    EXPECT_EQ(
        elevationConfigurationLines(*logger),
        (std::vector<std::string>{
            "info Elevation Configuration Manager: Generating default configuration",
            "info Elevation Configuration Manager: Default Configuration saved into database. Version - 2",
            "info Agent: Current Elevation Configuration version - 2. Json version - 0",
            "info Elevation Configuration Manager: Configuration saved into database. Version - 2"}));
    EXPECT_EQ(application->elevationControlManager()->elevationConfiguration(), builtIn);
    EXPECT_EQ(application->elevationControlManager()->authManager().elevationConfiguration(), builtIn);
    // Opens the file a second time instead of asking the running agent, so the check covers what
    // was really written.
    ElevationConfigurationDatabase stored(elevationConfigurationStoreURL());
    EXPECT_EQ(stored.read(), builtIn);
    EXPECT_EQ(stored.getJsonVersion(), 0);
}

TEST_F(ApplicationTest, AStoredElevationConfigurationIsAppliedAtStartWithoutSavingIt) {
    auto configuration = makeDefaultElevationConfiguration();
    configuration.version = 6;
    configuration.allowedApplications = {"/Applications/Other.app"};
    fs::create_directories(storeFolderPath());
    // A temporary object writes version 6 with JSON version 7 and is destroyed at the end of the
    // statement, so the file is closed before the agent opens it.
    ElevationConfigurationDatabase(elevationConfigurationStoreURL()).write(configuration, 7);
    create();
    application->start();

    ASSERT_TRUE(waitForLine("info", "Agent: Fetching policy storage..."));
    // The exact list with a single line is the proof: neither a generated default nor a save may
    // appear beside it.
    EXPECT_EQ(elevationConfigurationLines(*logger),
              std::vector<std::string>{
                  "info Agent: Current Elevation Configuration version - 6. Json version - 7"});
    EXPECT_EQ(application->elevationControlManager()->elevationConfiguration(), configuration);
    EXPECT_EQ(application->elevationControlManager()->authManager().elevationConfiguration(), configuration);
}

TEST_F(ApplicationTest, ADamagedElevationConfigurationFileIsRemovedAndMadeAfresh) {
    fs::create_directories(storeFolderPath());
    // The text fills 4096 bytes that are no database, so opening the store fails, the files are
    // removed and the second attempt creates a new one.
    for (const auto* suffix : {"", "-journal"})
        std::ofstream(elevationConfigurationStoreURL() + suffix) << std::string(4096, 'x');
    create();
    application->start();

    ASSERT_TRUE(waitForLine("info", "Agent: Fetching policy storage..."));
    EXPECT_TRUE(logged("info", "Agent: Removing unsupported DB file 'ElevationConfigurationStorage.db'"));
    EXPECT_TRUE(logged("info", "Agent: Elevation configuration storage initialized."));
    // SQLite itself drops a journal that is not one.
    EXPECT_FALSE(fs::exists(elevationConfigurationStoreURL() + "-journal"));
    // Read back through a new connection: the replacement file must already hold the default,
    // which shows that the start went on to its normal path after the repair.
    EXPECT_EQ(ElevationConfigurationDatabase(elevationConfigurationStoreURL()).read(),
              makeDefaultElevationConfiguration());
}

TEST_F(ApplicationTest, TwoSimultaneousMonitoringStartsLetExactlyOneThrough) {
    create();
    const auto& status = application->applicationStatus();
    // Raises by hand the three flags a real start would raise, so startMonitoring can be tried
    // without stores or a registration.
    for (const auto& flag :
         {status.esInitialized, status.dbInitialized, status.computerRegisterInfoInitialized})
        flag->store(true);
    // Stopped: the one let through ends at its stop test, before any check-in.
    status.forceStop->store(true);

    // Both threads wait on one shared future and are let go together, which makes it likely that
    // they reach the running test at the same time.
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    std::vector<std::thread> starters;
    for (int i = 0; i < 2; ++i)
        starters.emplace_back([&] {
            ready.wait();
            application->startMonitoring();
        });
    go.set_value();
    for (auto& starter : starters) starter.join();

    const auto debug = logger->messages("debug");
    // One line of each kind is expected: one thread passes the running test and ends at the stop
    // flag, the other is turned away as already running. Two stop lines would mean that both got
    // through.
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "Agent: Quillmark Agent was stopped while initializing. Skip starting."),
              1);
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "Agent: Quillmark Agent is already running, skip start monitoring..."),
              1);
}

// The first attempt gives up for want of a registration. The hand-over fills the keychain and the
// second attempt goes through, while a third finds monitoring already running.
TEST_F(ApplicationTest, ARegistrationHandedOverAfterTheStoresStartsMonitoring) {
    server.scriptAnswer("checkin", 200, kCheckinAnswer);
    create();
    application->start();
    ASSERT_TRUE(waitForLine("debug", "Agent: Quillmark Agent is not fully initialized, waiting..."));

    application->setComputerRegisterInfo("computer-1", "key-1");
    application->startMonitoring();
    EXPECT_TRUE(application->applicationStatus().initializedAndRunning->load());
    EXPECT_EQ(keychain->loadAuthKey(), "key-1");
    EXPECT_EQ(keychain->loadComputerId(), "computer-1");
    EXPECT_EQ(AgentGlobalSettings(agentUserDefaults()).groupKeyVerified(), true);

    application->startMonitoring();
    EXPECT_TRUE(logged("debug", "Agent: Quillmark Agent is already running, skip start monitoring..."));
    ASSERT_TRUE(waitForLine("debug", "Agent: Restarting events reporting..."));
}

TEST_F(ApplicationTest, StoredProductsStartTheClientsBeforeTheFirstCheckin) {
    // The check-in fails a hundred times over, so a client that runs in this test can only have
    // been started from the stored products.
    server.scriptAnswer("checkin", 500, "down", 100);
    holdSleepers();
    create();
    application->start();
    ASSERT_TRUE(waitForLine("debug", "Agent: Quillmark Agent is not fully initialized, waiting..."));
    Products products;
    products.applicationControl = true;
    // Set after the stores have loaded, since the products storage belongs to the policy database
    // the start has opened.
    application->policyDatabase()->productsStorage()->setProducts(products);

    application->setComputerRegisterInfo("computer-1", "key-1");
    application->startMonitoring();
    // Checked without waiting: the stored list starts the clients before startMonitoring returns,
    // whereas the check-in runs on its own task.
    EXPECT_TRUE(
        logged("debug", "Agent: List of enabled products is already in DB, start ES clients immediately"));
    EXPECT_TRUE(application->endpointSecurityEventsClient()->isRunning());
    ASSERT_TRUE(waitForSleeper());  // the first check-in has failed
    EXPECT_FALSE(
        logged("debug", "Agent: Received a list of enabled products from the server, start ES clients"));
}

TEST_F(ApplicationTest, AStopWhileMonitoringStartsLeavesTheMonitorsStopped) {
    server.scriptAnswer("checkin", 500, "down", 100);
    holdSleepers();
    std::future<void> stopped;
    onLog = [&](const std::string& line) {
        if (line != "Agent: List of enabled products is already in DB, start ES clients immediately") return;
        // The uninstall's stop, past the start's look at the stop flag: given
        // the chance it would run all of its body before the monitors start.
        stopped = std::async(std::launch::async, [&] { application->stopAgent(false); });
        // Offers the stop two seconds to overtake the start. If the start holds it back, the wait
        // simply runs out and the start continues, so the result of the wait is not looked at.
        stopped.wait_for(2s);
    };
    create();
    application->start();
    ASSERT_TRUE(waitForLine("debug", "Agent: Quillmark Agent is not fully initialized, waiting..."));
    Products products;
    products.applicationControl = true;
    application->policyDatabase()->productsStorage()->setProducts(products);
    application->setComputerRegisterInfo("computer-1", "key-1");

    // Runs on a thread of its own so that this one stays free to serve the main queue, which the
    // stop needs.
    auto starting = std::async(std::launch::async, [&] { application->startMonitoring(); });
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            // The order of the tests counts: stopped is assigned on the starting thread, so it may
            // be read here only after starting is known to have finished.
            return starting.wait_for(0s) == std::future_status::ready && stopped.valid() &&
                   stopped.wait_for(0s) == std::future_status::ready;
        },
        20s));
    EXPECT_FALSE(application->endpointSecurityEventsClient()->isRunning());
}

// Two failures and then an answer make three requests with two pauses of "5s" between them.
TEST_F(ApplicationTest, AFailedFirstCheckinIsRetriedEveryFiveSeconds) {
    server.scriptAnswer("checkin", 500, "down", 2);
    server.scriptAnswer("checkin", 200, kCheckinAnswer);
    registerInKeychain();
    create();
    application->start();

    ASSERT_TRUE(waitForLine("debug", "Agent: Restarting events reporting..."));
    EXPECT_EQ(sleeps.events(), (std::vector<std::string>{"5s", "5s"}));
    EXPECT_EQ(requestsTo("checkin").size(), 3u);
    // The events client starts on the check-in's thread just after that line.
    EXPECT_TRUE(
        runMainLoopUntil([&] { return application->endpointSecurityEventsClient()->isRunning(); }, 20s));
    EXPECT_TRUE(
        logged("debug", "Agent: Received a list of enabled products from the server, start ES clients"));
}

TEST_F(ApplicationTest, TheRefreshTimersAreStartedOnTheMainQueueAfterTheFirstCheckin) {
    test::EventLog startedOffTheMainQueue;
    // The hook runs on the thread that writes the line, so asking for the main thread here tells
    // where each timer was started. The spelling follows the log text and has to match it.
    onLog = [&](const std::string& line) {
        if (line.starts_with("Application Timers: Staring ") && !isMainThread())
            startedOffTheMainQueue.add(line);
    };
    server.scriptAnswer("checkin", 200, kCheckinAnswer);
    registerInKeychain();
    create();
    application->start();

    ASSERT_TRUE(waitForLine("debug", "Application Timers: Staring Elevation Configuration update timer"));
    EXPECT_TRUE(startedOffTheMainQueue.events().empty());
    // Beyond the log line, one timer is inspected itself: it must exist and still be valid.
    const auto& timer = application->applicationTimers()->applicationFilesAndVersionsUpdateTimer().timer();
    ASSERT_TRUE(timer.has_value());
    EXPECT_TRUE(timer->isValid());
}

// A restarted agent enforced the stored or built-in elevation rules for a
// day: only the daily timer fetched the configuration.
TEST_F(ApplicationTest, TheElevationConfigurationIsFetchedRightAfterTheFirstCheckin) {
    auto configuration = makeDefaultElevationConfiguration();
    configuration.version = 6;
    configuration.allowedApplications = {"/Applications/Fetched.app"};
    // The configuration is nested as text: its JSON is dumped into the rule's JSON field, and the
    // rule is dumped again into the server's state. The reader has to parse in the reverse order.
    server.loadState(nlohmann::json{
        {"elevationRules",
         nlohmann::json{{"ElevationRuleId", 9}, {"JSON", configuration.toJSON().dump()}}.dump()}}
                         .dump());
    server.scriptAnswer("checkin", 200, kCheckinAnswer);
    registerInKeychain();
    create();
    application->start();

    ASSERT_TRUE(waitForLine("info", "Agent: Elevation Configuration finished updating."));
    const auto requests = server.requests();
    const auto at = [&](const std::string& endpoint) {
        return std::find_if(requests.begin(), requests.end(),
                            [&](const auto& request) { return request.endpoint == endpoint; });
    };
    // Has to hold before the comparison below: with no such request the search yields the end, and
    // the check-in would count as earlier than that as well.
    ASSERT_NE(at("elevationRules"), requests.end());
    EXPECT_LT(at("checkin"), at("elevationRules"));
    EXPECT_EQ(application->elevationControlManager()->elevationConfiguration(), configuration);
    // The rule's identifier, 9 here, is what ends up as the stored JSON version, while the
    // configuration keeps its own version 6.
    EXPECT_EQ(ElevationConfigurationDatabase(elevationConfigurationStoreURL()).getJsonVersion(), 9);
}

// A check-in's maintenance modes, on a server that answers only the first
// check-in: "ending" (monitor only) ends at 15:07:50, "scheduled" (monitor
// only) begins at 15:09:30; the clock starts at 15:06:40 and the expiry
// check ticks every 30 seconds from when the stores are loaded.
nlohmann::json maintenanceState(const fs::path& denied) {
    using Json = nlohmann::json;
    // Both modes share all fields but the identifier and the two dates, so what differs in the
    // test comes from time alone.
    const auto mode = [](const char* id, const char* start, const char* end) {
        return Json{{"maintenanceId", id},
                    {"type", "monitoronly"},
                    {"startDate", start},
                    {"endDate", end},
                    {"users", Json::array()},
                    {"computerId", "computer-1"},
                    {"application", ""},
                    {"permitEnd", true},
                    {"appliesToType", 1},
                    {"maintenanceTypeId", 1},
                    {"computerInstallDate", "2025-01-01T00:00:00"}};
    };
    const auto policy = [](const char* id, const char* applicationId, const char* action) {
        return Json{{"policyId", id},
                    {"organizationId", "org-1"},
                    {"policyName", id},
                    {"applicationId", applicationId},
                    {"applicationName", id},
                    {"actionId", action},
                    {"schedule", Json::array()},
                    {"deviceType", ""},
                    {"policyType", "application"},
                    {"monitorOnly", 0},
                    {"logAction", false},
                    {"appVer", 1},
                    {"endDate", ""},
                    {"killRunningProcesses", false},
                    {"isEnabled", true},
                    {"pinFold", false},
                    {"elevationStatus", 0},
                    {"canSelfApprove", false}};
    };
    // The answer for the storage and network versions is -1, the same value an empty store leaves
    // in the session, while the application version 1 differs from it. The denied file is tied to
    // its policy through the application identifier "denied-app".
    return Json{{"checkin",
                 {{"shouldRestart", false},
                  {"policyRefreshIntervalSeconds", 3600},
                  {"policyVersion", 1},
                  {"storagePolicyVersion", -1},
                  {"nacPolicyVersion", -1},
                  {"organizationId", "org-1"},
                  {"products", {"appcontrol"}},
                  {"maintenanceModes",
                   {mode("ending", "2025-06-15T15:00:00", "2025-06-15T15:07:50"),
                    mode("scheduled", "2025-06-15T15:09:30", "2025-06-15T16:00:00")}}}},
                {"applicationPolicies",
                 {policy("Denied path", "denied-app", "2"),
                  policy("Default", "00000000-0000-0000-0000-000000000000", "1")}},
                {"applicationFilesForOrg",
                 {{{"applicationFileId", 1},
                   {"fullPath", denied.string()},
                   {"hash", ""},
                   {"cert", ""},
                   {"processPath", ""},
                   {"applicationId", "denied-app"},
                   {"installedBy", ""},
                   {"minSize", -1},
                   {"maxSize", -1},
                   {"transactionType", 1},
                   {"relatedAppFileId", 0}}}}};
}

// The events clients' answer to one execution of `path`: true when one of
// them denies it, none when no client judged it.
std::optional<bool> executionDenied(const fs::path& path) {
    const auto facility = es::Facility::current();
    es::ProcessSpec launcher = es::process("/bin/zsh", 700);
    launcher.euid = 501;
    es::ProcessSpec target = launcher;
    // Takes the real file's size, so the file must exist before this is called.
    target.executable = es::file(path.string(), static_cast<int64_t>(fs::file_size(path)));
    std::mutex mutex;
    std::vector<uint64_t> mine;
    // More than one client may be asked about the same execution. The callback collects the
    // sequence number of each message, which separates these answers from those to earlier
    // executions.
    const std::size_t delivered = facility->deliver(
        es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launcher).exec(target, {path.string()}),
        [&](uint64_t seqNum) {
            std::lock_guard lock(mutex);
            mine.push_back(seqNum);
        });
    if (delivered == 0) return std::nullopt;
    std::optional<bool> denied;
    runMainLoopUntil(
        [&] {
            std::lock_guard lock(mutex);
            std::size_t answered = 0;
            bool deny = false;
            for (const auto& answer : facility->answers())
                if (std::find(mine.begin(), mine.end(), answer.seqNum) != mine.end()) {
                    ++answered;
                    deny = deny || answer.result == ES_AUTH_RESULT_DENY;
                }
            // Waits for all the clients asked, because one refusal among several permissions
            // denies the execution. If an answer is still missing after 20 seconds, the result
            // stays empty, as when nobody was asked.
            if (answered < mine.size()) return false;
            denied = deny;
            return true;
        },
        20s);
    return denied;
}

// Cut off from the server, a maintenance mode used to relax enforcement for
// ever after its end, and a scheduled one never began.
TEST_F(ApplicationTest, MaintenanceModesEndAndBeginByTheClockWithoutACheckin) {
    // 1'750'000'000 seconds after the epoch is 2025-06-15 15:06:40 UTC. Ticks of 30 seconds then
    // fall on 15:07:10, 15:07:40 and so on, which places both mode boundaries between two ticks.
    auto clock = std::make_shared<ManualClock>(
        1'000'000'000, std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)));
    ScopedClock scopedClock(clock);
    deliverOn(clock);
    const fs::path denied = root.path() / "tools" / "denied-tool";
    fs::create_directories(denied.parent_path());
    std::ofstream(denied) << "#!/bin/sh\n";
    server.loadState(maintenanceState(denied).dump());
    // Only the first check-in is answered.
    server.scriptAnswer("checkin", 200, maintenanceState(denied)["checkin"].dump());
    server.scriptAnswer("checkin", 500, "down", 1000);
    registerInKeychain();
    create();
    application->start();
    ASSERT_TRUE(waitForLine("info", "Agent: Application policies finished updating."));
    ASSERT_TRUE(
        runMainLoopUntil([&] { return application->endpointSecurityEventsClient()->isRunning(); }, 20s));
    identity->set(kUIAgentPath, "com.quillmark.app.UIAgent");
    const auto ui =
        Peer::connect(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
    ASSERT_TRUE(
        runMainLoopUntil([&] { return application->communication()->uiAgentCommunication->isRunning(); }));
    const auto modes = application->policyDatabase()->maintenanceModeStorage();
    const auto monitorOnly = [&] { return modes->getMaintenanceModeFlags().applicationMonitorOnly; };
    // Counts the modes still stored, including one that has not begun. A mode that has ended must
    // leave the collection, not just lose its effect.
    const auto held = [&] { return modes->getMaintenanceModeCollection()->maintenanceModes.size(); };
    const std::string sent = "showMaintenanceModesWithMaintenanceModesJson:withReply:";
    const auto listsSent = [&] {
        const auto events = ui->recorder->events();
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), sent));
    };
    // One tick of the expiry check, and what the agent queued on the main queue for it.
    const auto tick = [&] {
        clock->advance(30s);
        drainMainQueue();
    };
    ASSERT_TRUE(monitorOnly());
    // The file is covered by a denying policy, yet the execution passes because the mode in force
    // merely monitors. The same call gives true once that mode has ended.
    EXPECT_EQ(executionDenied(denied), false);

    // While a mode is in force every tick sends the UI agent the list.
    const std::size_t listsAtFirst = listsSent();
    tick();  // 15:07:10
    tick();  // 15:07:40
    EXPECT_TRUE(monitorOnly());
    EXPECT_EQ(held(), 2u);
    // At least two more lists, one for each of the two ticks. They arrive on another thread, so
    // the count is awaited before it serves as the base for the later checks.
    ASSERT_TRUE(runMainLoopUntil([&] { return listsSent() >= listsAtFirst + 2; }, 20s));
    const std::size_t listsBeforeTheEnd = listsSent();

    tick();  // 15:08:10: "ending" ended at 15:07:50
    EXPECT_FALSE(monitorOnly());
    EXPECT_EQ(held(), 1u);
    EXPECT_EQ(executionDenied(denied), true);
    tick();  // 15:08:40: nothing in force, nothing sent
    EXPECT_EQ(executionDenied(denied), true);
    // Neither the tick that ended the mode nor the one after it may add a list, as nothing was in
    // force at either.
    EXPECT_EQ(listsSent(), listsBeforeTheEnd);

    tick();  // 15:09:10
    EXPECT_FALSE(monitorOnly());
    tick();  // 15:09:40: "scheduled" began at 15:09:30
    EXPECT_TRUE(monitorOnly());
    EXPECT_EQ(executionDenied(denied), false);
    EXPECT_TRUE(runMainLoopUntil([&] { return listsSent() == listsBeforeTheEnd + 1; }, 20s));
    // The six ticks add up to 180 seconds, far below the refresh interval of 3600, so the one
    // check-in is the first and both changes came from the clock alone.
    EXPECT_EQ(requestsTo("checkin").size(), 1u);
}

TEST_F(ApplicationTest, TheAdminGroupWatchStartsAfterTheFirstCheckinEnforcesOnChangesAndStopsWithTheAgent) {
    // An in-memory directory stands in for the machine's accounts, while its group file is a real
    // file, because the listener watches the file system.
    const auto directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory(directory);
    directory->addUser("root", {});
    directory->addUser("alice", {});
    directory->setAdminGroup(std::vector<std::string>{"root", "alice"});
    const std::filesystem::path groupFile = directory->adminGroupFile();
    std::filesystem::create_directories(groupFile.parent_path());
    std::ofstream(groupFile) << "root, alice";

    server.scriptAnswer("checkin", 200, kCheckinAnswer);
    registerInKeychain();
    create();
    // Taken before the start to show that the listener exists from the agent's creation but does
    // not listen until the first check-in is through.
    const auto listener = application->adminGroupListener();
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener->isListening());
    application->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return listener->isListening(); }, 20s));
    // The first check-in's policy version also downloads the configurations,
    // which would put the server's setting (off) back over the one set below.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return logged("info", "Agent: Configurations finished updating.") ||
                   logged("error", "Agent: Failed to update configurations. Will attempt on next update.");
        },
        20s));
    // The start loaded the stored setting, which was off; now the rule is on,
    // and the next change of the group file enforces it.
    application->userConfigurationManager()
        ->configurationDB()
        ->configurationInternalStorage()
        .adminUsersExclusion = ConfigurationAdminUsers{true, {}};
    // Switching the rule on changes nobody's membership by itself; it takes a change of the group
    // file to have it enforced.
    EXPECT_EQ(directory->adminGroup()->members, (std::vector<std::string>{"root", "alice"}));

    // The group file is replaced by a rename, written until the clock gives
    // the new file a later date than the old one.
    const auto staged = groupFile.string() + ".new";
    const auto before = AdminGroupListener::creationDate(groupFile);
    // Removing and writing the file again gives it a new creation date on each round. The loop
    // ends as soon as that date is later than the old one, with a limit so that a coarse clock
    // cannot hang the test.
    for (int attempt = 0; attempt < 100'000; ++attempt) {
        std::filesystem::remove(staged);
        std::ofstream(staged) << "root, alice, again";
        if (AdminGroupListener::creationDate(staged) > before) break;
    }
    std::filesystem::rename(staged, groupFile);
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return directory->adminGroup()->members == std::vector<std::string>{"root"}; }, 20s));

    // Called from another thread, because the stop's body is queued on the main queue that this
    // thread runs while it waits.
    auto stopped = std::async(std::launch::async, [&] { application->stopAgent(false); });
    ASSERT_TRUE(runMainLoopUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_FALSE(listener->isListening());
}

TEST_F(ApplicationTest, AStopDuringTheFirstCheckinRetriesLeavesNothingRestartedAfterALateSuccess) {
    server.scriptAnswer("checkin", 500, "down", 1);
    // The retry's answer comes late enough for the stop to land while it is on its way.
    server.script(
        nlohmann::json{{"endpoint", "checkin"}, {"delayMs", 3000}, {"body", kCheckinAnswer}}.dump());
    holdSleepers();
    registerInKeychain();
    create();
    application->start();
    // The first answer has failed and its retry pause is held, so the second request goes out when
    // the test decides and not before.
    ASSERT_TRUE(waitForSleeper());
    releaseSleepers();
    // The second request has reached the server but its answer is held back for three seconds.
    // That is the window in which the stop below has to land.
    ASSERT_TRUE(runMainLoopUntil([&] { return requestsTo("checkin").size() == 2; }, 20s));

    auto stopped = std::async(std::launch::async, [&] { application->stopAgent(false); });
    ASSERT_TRUE(runMainLoopUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_EQ(health->stops.load(), 1);

    // The late success must meet the stop flag. This line shows that the answer did arrive and was
    // turned away, which gives the negative checks below their meaning.
    ASSERT_TRUE(
        waitForLine("debug", "Agent: Quillmark Agent was stopped while initializing. Skip starting."));
    EXPECT_FALSE(logged("debug", "Agent: Restarting events reporting..."));
    EXPECT_FALSE(
        logged("debug", "Agent: Received a list of enabled products from the server, start ES clients"));
    EXPECT_FALSE(application->endpointSecurityEventsClient()->isRunning());
    EXPECT_TRUE(exits.events().empty());
}

// No start is needed: the stop must also cope with an agent that was merely created. A closed
// policy database shows as a null container, and the exit status is 0, unlike the 1 used after
// errors.
TEST_F(ApplicationTest, AStopWithExitEndsTheProcessWithStatusZeroAfterStoppingTheServices) {
    create();
    auto stopped = std::async(std::launch::async, [&] { application->stopAgent(true); });
    ASSERT_TRUE(runMainLoopUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_TRUE(logged("info", "Agent: Stopping Quillmark Agent..."));
    EXPECT_TRUE(application->applicationStatus().forceStop->load());
    EXPECT_EQ(health->stops.load(), 1);
    EXPECT_EQ(application->policyDatabase()->persistentContainer(), nullptr);
    EXPECT_EQ(exits.events(), std::vector<std::string>{"0"});
    // The body ran on the main queue, in order: no reporter complains of its thread.
    std::vector<std::string> stopping;
    for (const auto& line : logger->lines())
        if (line.message.find("Stopping") != std::string::npos) stopping.push_back(line.message);
    // The whole sequence is compared, so it fixes the order of the timers and of the network
    // reporter as well as their presence.
    EXPECT_EQ(stopping, (std::vector<std::string>{
                            "Agent: Stopping Quillmark Agent...",
                            "Application Timers: Stopping Application Files and Version update timer",
                            "Application Timers: Stopping Service Tags update timer",
                            "Application Timers: Stopping Configurations update timer",
                            "Application Timers: Stopping Elevation Configuration update timer",
                            "NAC Reporter: Stopping TimedNACReporter..."}));
    EXPECT_FALSE(
        logged("error", "Events Reporter: Internal error. Stop should be called only from main thread."));
    EXPECT_FALSE(
        logged("error", "NAC Reporter: Internal error. Stop should be called only from main thread."));
}

TEST_F(ApplicationTest, TheKeychainRegistrationIsTakenOnlyWhenWholeAndItsKeyIsNeverLogged) {
    struct Case {
        std::optional<std::string> computerId;
        std::optional<std::string> authKey;
        std::string line;  // info, or empty when the registration is taken
        bool taken;
    };
    // Three states of the keychain: the key is missing, the computer identifier is present but
    // empty, and both are whole. The first counts as no registration, the second as a broken one,
    // and just the third raises the flag.
    const std::vector<Case> cases{
        {"computer-1", std::nullopt, "Agent: No computer register info found in Keychain", false},
        {"", "key-1", "Agent: Computer register info found in Keychain is broken", false},
        {"computer-1", "secret-key", "", true},
    };
    for (const auto& c : cases) {
        // Clears what the case before left behind, since the keychain belongs to the fixture and
        // lasts through all the cases.
        keychain->deleteRegistrationItems();
        if (c.computerId) keychain->saveComputerId(*c.computerId, true);
        if (c.authKey) keychain->saveAuthKey(*c.authKey, true);
        // A local agent for each case, not the fixture's own, so its communication has to be
        // stopped by hand at the end of the round.
        auto app = Application::create(collaborators());
        EXPECT_EQ(app->applicationStatus().computerRegisterInfoInitialized->load(), c.taken);
        if (!c.line.empty()) {
            EXPECT_TRUE(logged("info", c.line)) << c.line;
        }
        app->communication()->stop();
    }
    for (const auto& line : logger->messages("debug"))
        EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
    // The key did arrive in the session, so its absence from the debug lines is not due to its
    // never having been read.
    EXPECT_EQ(session->computerRegisterInfo().authKey, "secret-key");
}

TEST_F(ApplicationTest, BlockedItemsReachTheListAndTheUserAsTheirActionAndTheDoNotShowListSay) {
    create();
    application->start();
    ASSERT_TRUE(waitForLine("info", "Agent: Policy Storage initialized.", 2));
    identity->set(kUIAgentPath, "com.quillmark.app.UIAgent");
    const auto ui =
        Peer::connect(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
    ASSERT_TRUE(
        runMainLoopUntil([&] { return application->communication()->uiAgentCommunication->isRunning(); }));
    // The do-not-show entry matches the second execution in path, user, action, event type and
    // parent process, so that execution stays silent although its action would normally ask the
    // user.
    application->policyDatabase()->doNotShowStorage()->add("/Applications/Quiet.app", "alice",
                                                           QMPolicyActionId::denyWithRequest,
                                                           QMEventActionType::execute, "/sbin/launchd");

    struct Execution {
        std::string path;
        QMPolicyActionId action;
        bool shown;
    };
    const std::vector<Execution> executions{
        {"/Applications/Denied.app", QMPolicyActionId::deny, false},
        {"/Applications/Quiet.app", QMPolicyActionId::denyWithRequest, false},
        {"/Applications/Asked.app", QMPolicyActionId::denyWithRequest, true}};
    // Of the three, a plain denial and a muted request show nothing; one request remains to be
    // shown. None of them is expected on the blocked list, which ends up holding only the folder.
    for (const auto& execution : executions) {
        const QMProcessEvent event(
            "", "policy-1", "Editor", true, execution.action, QMEventActionType::execute, "Block editors",
            execution.path, execution.path, "/sbin/launchd", "", "alice", QMEncryptionStatus::encrypted,
            QMElevationStatus::doNotElevate, {}, 812, 40960, "2026-12-13 10:00:00", std::nullopt,
            std::nullopt, false, false, {}, {});
        application->showBlockedProcessNotification(event, execution.action);
    }
    const QMFileEvent folder("", true, QMPolicyActionId::denyWithRequest, QMEventActionType::read,
                             "Removable", "storage-1", "/Volumes/USB/Secret", 0, "2026-12-13 10:00:00",
                             "alice", "/usr/bin/cp", 99, std::nullopt, std::nullopt,
                             QMEncryptionStatus::notEncrypted, false);
    // The two calls are separate duties: requestFileAccess informs the user, and appendBlockedFile
    // puts the item on the stored list.
    application->requestFileAccess(folder);
    application->appendBlockedFile(folder);

    // Waits for both messages and then compares the full list, so an extra notification that had
    // arrived for a silent case would show. The values false and true tell the application from
    // the folder.
    ASSERT_TRUE(ui->recorder->waitFor(2));
    EXPECT_EQ(ui->recorder->events(),
              (std::vector<std::string>{"showBlockedNotificationWithInfoData:isDir:withReply: false",
                                        "showBlockedNotificationWithInfoData:isDir:withReply: true"}));
    const auto blocked = application->policyDatabase()->blockedStorage()->getBlockedFiles();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked.front().fullPath(), "/Volumes/USB/Secret");
    EXPECT_FALSE(blocked.front().isApplication());
}

// An XPC service's launcher is known only from the fcntl notification the
// pinfolding file client records: the execute monitor must read that record,
// not a storage of its own that nothing writes to.
TEST_F(ApplicationTest, TheExecuteMonitorReadsAnFcntlStorageNobodyRecordsInto) {
    server.scriptAnswer("checkin", 200, kCheckinAnswer);
    create();
    application->start();
    ASSERT_TRUE(waitForLine("debug", "Agent: Quillmark Agent is not fully initialized, waiting..."));
    Products products;
    products.pinfolding = true;
    application->policyDatabase()->productsStorage()->setProducts(products);
    application->setComputerRegisterInfo("computer-1", "key-1");
    application->startMonitoring();
    // The kept deciders share the monitor with the running client, so what the test reads through
    // it is what the execute decision uses.
    const auto monitor =
        std::dynamic_pointer_cast<PinfoldingExecuteEventMonitor>(madeDeciders().pinfoldingExecute);
    ASSERT_TRUE(monitor);

    const std::string service = "/Applications/Mail.app/Contents/XPCServices/Fetch.xpc/Contents/MacOS/Fetch";
    es::Facility::current()->deliver(es::MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FCNTL)
                                         .from(es::process("/Applications/Mail.app/Contents/MacOS/Mail"))
                                         .fcntl(es::file(service), 101));
    // The record is keyed by the path of the service's executable and holds the process that sent
    // the notification. Finding the app's path under the service's key shows that the file client
    // and this monitor use one storage.
    const auto& records = monitor->fcntlEventsStorage()->fcntLaunchingProcessEventStorage;
    ASSERT_TRUE(runMainLoopUntil([&] { return records.count() == 1; }, 20s));
    const auto recorded = records.value(service);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->path(), "/Applications/Mail.app/Contents/MacOS/Mail");
}

// A stop that kept the process, for an uninstall or an update that then
// broke off, left the agent judging nothing for as long as its process
// lived. It enforces again once the bound has passed, and at once when the
// process that stopped it for an uninstall says the removal failed; the word
// of any other process undoes nothing.
TEST(ApplicationUnfinishedStopBound, ASettingOnlyShortensTheBound) {
    // A whole number below 90 shortens the limit, as "4" gives 4 s. Zero, negative or larger
    // numbers, an empty text, and text with a unit or a leading space all leave it at 90 s.
    const std::vector<std::pair<std::optional<std::string>, std::chrono::nanoseconds>> cases{
        {std::nullopt, 90s}, {"", 90s},    {"4", 4s},   {"90", 90s}, {"0", 90s},  {"91", 90s},
        {"99", 90s},         {"900", 90s}, {"-5", 90s}, {"5s", 90s}, {" 5", 90s},
    };
    for (const auto& [setting, bound] : cases)
        EXPECT_EQ(Application::unfinishedStopBoundFrom(setting), bound) << setting.value_or("none");
}

// The agent started on a manual clock, so that the bound of an unfinished
// stop passes when the test moves the clock on.
class UnfinishedStopTest : public ApplicationTest {
  protected:
    void startEnforcing() {
        deliverOn(clock);
        // Three good answers cover the start and two later restarts, which is as many as the first
        // test of this fixture needs.
        server.scriptAnswer("checkin", 200, kCheckinAnswer, 3);
        registerInKeychain();
        create();
        application->start();
        ASSERT_TRUE(enforcing());
    }
    // A running client is not enough: the flag must be down as well, because a stop raises it
    // before the client has come to its end.
    bool running() {
        const auto client = application->endpointSecurityEventsClient();
        return client && client->isRunning() && !application->applicationStatus().forceStop->load();
    }
    bool enforcing() {
        return runMainLoopUntil([&] { return running(); }, 20s);
    }
    // Off the main queue, as a peer's request: the stop's body waits for it.
    bool stopped(std::function<void()> stop) {
        // Gives true only if the stop returned in time and the client is no longer running, so one
        // assertion covers both.
        auto done = std::async(std::launch::async, std::move(stop));
        return runMainLoopUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 20s) &&
               !application->endpointSecurityEventsClient()->isRunning();
    }

    // These members are built after the base fixture and destroyed before it. The teardown runs
    // earlier than either, so the agent ends while the manual clock is still installed.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
};

TEST_F(UnfinishedStopTest, AnUnfinishedStopIsUndoneAfterItsBoundOrAtOnceWhenItsUninstallFailed) {
    startEnforcing();

    ASSERT_TRUE(stopped([&] { application->stopAgent(false); }));
    // Moves the clock by the whole bound, 90 seconds, which is also the number the log line names.
    clock->advance(Application::kUnfinishedStopBound);
    ASSERT_TRUE(
        waitForLine("error",
                    "Agent: Quillmark Agent was stopped 90 seconds ago and neither replaced nor removed. "
                    "Restarting Quillmark Agent"));
    EXPECT_TRUE(enforcing());
    EXPECT_EQ(application->applicationStatus().initializedAndRunning->load(), true);

    // Two sets of credentials that differ in process and user. A report from the second must be
    // refused, since just the process that asked for the uninstall may undo its stop.
    const XPCPeerCredentials asker{4100, 501, 20, 77};
    const XPCPeerCredentials other{4101, 502, 20, 78};
    ASSERT_TRUE(stopped([&] { application->stopForUninstall(asker); }));
    application->uninstallFailed(other);
    EXPECT_TRUE(
        logged("error",
               "Agent: Ignored the failed uninstall reported by PID 4101: the agent is not stopped for "
               "an uninstall that process asked for"));
    application->uninstallFailed(asker);
    ASSERT_TRUE(waitForLine(
        "error",
        "Agent: The uninstall failed after Quillmark Agent had stopped for it. Restarting Quillmark Agent"));
    EXPECT_TRUE(enforcing());
    // Undone already: nobody's word undoes it twice.
    application->uninstallFailed(asker);
    EXPECT_TRUE(
        logged("error",
               "Agent: Ignored the failed uninstall reported by PID 4100: the agent is not stopped for "
               "an uninstall that process asked for"));
}

// An uninstall that failed after the agent had stopped for it and been asked
// to remove its data: the data went at once, so the agent came back knowing
// no product, and with the server out of reach it waited for a first
// check-in for good; the custom server setting and the registration had
// gone with it. The data now stays until the uninstall goes ahead, and the
// agent enforces from its stores before any check-in.
TEST_F(UnfinishedStopTest, AFailedUninstallThatAskedForTheDataToGoEnforcesFromItsStoresWithTheServerOut) {
    // Enforcement is reached first, and the products are stored afterwards, so they are in the
    // database when the stop comes and can serve the restart.
    startEnforcing();
    Products products;
    products.applicationControl = true;
    application->policyDatabase()->productsStorage()->setProducts(products);
    AgentGlobalSettings(agentUserDefaults()).setCustomApiServer("https://custom.example");

    const XPCPeerCredentials asker{4100, 501, 20, 77};
    // Both calls run in one task and in this order, as in an uninstall: first the stop, then the
    // request to remove the data.
    ASSERT_TRUE(stopped([&] {
        application->stopForUninstall(asker);
        application->cleanUpForUninstall();
    }));
    // The removal is so far a recorded request and no more. The checks at the end show the request
    // withdrawn, with the custom server and both registration items still in place.
    EXPECT_TRUE(AgentDataRemoval::requested());
    // The server out of reach from here on: every check-in fails, and its
    // retry waits until the test ends.
    server.reset();
    server.scriptAnswer("checkin", 500, "down", 100);
    holdSleepers();
    application->uninstallFailed(asker);

    ASSERT_TRUE(waitForLine(
        "error",
        "Agent: The uninstall failed after Quillmark Agent had stopped for it. Restarting Quillmark Agent"));
    EXPECT_TRUE(enforcing());
    // This line belongs to the path that starts from stored products, so enforcement did not wait
    // for a check-in that cannot succeed here.
    EXPECT_TRUE(
        logged("debug", "Agent: List of enabled products is already in DB, start ES clients immediately"));
    EXPECT_FALSE(AgentDataRemoval::requested());
    EXPECT_EQ(AgentGlobalSettings(agentUserDefaults()).customApiServer(), "https://custom.example");
    EXPECT_EQ(keychain->loadAuthKey(), "key-1");
    EXPECT_EQ(keychain->loadComputerId(), "computer-1");
}

// An undoing of a stop and a later stop met: the undoing cleared the flag
// the later stop had just set, so that stop held nothing back (its own
// undoing later started the services a second time over running ones). The
// later stop has the last word: its flag stays, nothing starts before its
// own bound has passed, and then the agent enforces once more.
TEST_F(UnfinishedStopTest, AStopThatComesWhileAnEarlierStopIsUndoneKeepsItsFlag) {
    const std::string restarting =
        "Agent: Quillmark Agent was stopped 90 seconds ago and neither replaced nor removed. "
        "Restarting Quillmark Agent";
    // The later stop begins as the undoing of the first one writes its line,
    // and has set its flag before the undoing goes on. The hook is in place
    // before the agent's threads log through it, and owns what it touches:
    // they go on logging through it until TearDown, after this body's end.
    struct LaterStop {
        std::future<void> done;
        std::once_flag once;
        std::atomic<bool> started{false};
        std::atomic<bool> flagSet{false};
    };
    // Captured by value, so the hook keeps its state alive after the test body has returned.
    const auto later = std::make_shared<LaterStop>();
    onLog = [this, later, restarting](const std::string& line) {
        if (line != restarting) return;
        // The restart line appears twice in this test. The once flag keeps the hook from launching
        // another stop when the second undoing writes it.
        std::call_once(later->once, [&] {
            // Lowered here, so that the flag seen up next is the later stop's
            // and not still the first one's.
            application->applicationStatus().forceStop->store(false);
            later->done = std::async(std::launch::async, [this] { application->stopAgent(false); });
            const auto until = std::chrono::steady_clock::now() + 20s;
            // Keeps the undoing inside its log call until the later stop has raised the flag,
            // which forces the overlap the test is about. The time limit ends the wait if the flag
            // does not come.
            while (!application->applicationStatus().forceStop->load() &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            later->flagSet = application->applicationStatus().forceStop->load();
            // Set last: by then the future and the flag's reading are both stored, so the test may
            // use them as soon as it sees this.
            later->started = true;
        });
    };
    startEnforcing();
    ASSERT_TRUE(stopped([&] { application->stopAgent(false); }));

    clock->advance(Application::kUnfinishedStopBound);
    ASSERT_TRUE(waitForLine("error", restarting));
    // Seeing the line is not enough, because it is recorded before the hook runs. The future is
    // therefore touched only after the hook has reported.
    ASSERT_TRUE(runMainLoopUntil([&] { return later->started.load(); }, 20s));
    ASSERT_TRUE(runMainLoopUntil([&] { return later->done.wait_for(0s) == std::future_status::ready; }, 20s));
    ASSERT_TRUE(later->flagSet);
    // The undoing has gone on by now and must have left the later stop's flag alone, with the
    // client still down.
    EXPECT_TRUE(application->applicationStatus().forceStop->load());
    EXPECT_FALSE(application->endpointSecurityEventsClient()->isRunning());

    // Another full bound, counted for the later stop. Its own undoing then writes the line a
    // second time and the agent enforces again.
    clock->advance(Application::kUnfinishedStopBound);
    ASSERT_TRUE(waitForLine("error", restarting, 2));
    EXPECT_TRUE(enforcing());
}

}  // namespace
}  // namespace qm
