#include "agent/maintenance/BaselineScan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "agent/core/SessionStorage.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/Subprocess.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/server/QMServerFinder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordedLog {
  public:
    void add(OSLogType level, const std::string& message) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, message);
    }
    std::vector<std::string> messages(OSLogType level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& [lineLevel, message] : lines_)
            if (lineLevel == level) result.push_back(message);
        return result;
    }
    std::size_t count(const std::string& message) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const auto& line) { return line.second == message; }));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<OSLogType, std::string>> lines_;
};

const std::string kStarting = "Baseline Scan: Starting Baseline Scan...";
const std::string kExited = "Baseline Scan: Baseline Scan process exited.";

// One run of the stand-in scanner, as it recorded itself.
struct Launch {
    std::vector<std::string> arguments;
    std::string input;
};

std::string readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The system's processes, with a hook the test sets to run once, inside the
// next process listing: the moment a scan looks for a running scanner.
class HookedProcessInfoSource final : public ProcessInfoSource {
  public:
    void onNextListing(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    int listAllPids(pid_t* buffer, int capacity) const override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::exchange(hook_, nullptr);
        }
        if (hook) hook();
        return system_.listAllPids(buffer, capacity);
    }
    std::optional<std::string> pidPath(pid_t pid) const override { return system_.pidPath(pid); }
    std::optional<std::string> name(pid_t pid) const override { return system_.name(pid); }
    std::optional<uid_t> effectiveUid(pid_t pid) const override { return system_.effectiveUid(pid); }
    std::optional<ExecutableRegion> executableRegion(pid_t pid) const override {
        return system_.executableRegion(pid);
    }

  private:
    ProcProcessInfoSource system_;
    mutable std::mutex mutex_;
    mutable std::function<void()> hook_;
};

// A temporary system root where the scanner's path holds the stand-in, a
// manual clock for every delay, and a scan whose log, policies and session
// the test controls.
class BaselineScanTest : public ::testing::Test {
  protected:
    BaselineScanTest() {
        session->setComputerRegisterInfo({"computer-1", "secret-key"});
        session->serverFinder()->updateApiServers(
            {QMApiServer("https://b/", 2), QMApiServer("https://a/", 1)});
    }

    void TearDown() override {
        // Every scanner this test saw ends, and every supervisor with it.
        scan->stop();
        EXPECT_TRUE(runMainLoopUntil([&] { return log->count(kExited) >= supervised; }, 30s));
        for (std::size_t index = 0; index < ownProcesses.size(); ++index)
            if (!ownProcessEnded[index]) endOwnProcess(index, SIGKILL);
    }

    std::shared_ptr<SessionStorage> makeSession() {
        SessionStorage::Sources sources;
        sources.bundleVersion = "4.2";
        sources.serverFinder = std::make_shared<QMServerFinder>(clock);
        sources.settings = settings;
        sources.log = [](OSLogType, const std::string&) {};
        return std::make_shared<SessionStorage>(std::move(sources));
    }

    std::shared_ptr<BaselineScan> makeScan() {
        BaselineScan::Collaborators collaborators;
        collaborators.hasPolicies = [this] { return policies.load(); };
        collaborators.waitUntilPoliciesSaved = [this] {
            ++policySaveWaits;
            std::function<void()> hook;
            {
                std::lock_guard lock(hookMutex);
                hook = std::exchange(onPolicySaveWait, nullptr);
            }
            if (hook) hook();
        };
        collaborators.session = session;
        collaborators.settings = settings;
        collaborators.clock = clock;
        collaborators.log = [log = log](OSLogType level, const std::string& message) {
            log->add(level, message);
        };
        return BaselineScan::create(std::move(collaborators));
    }

    fs::path scannerFolder() const { return fs::path(BaselineScan::scannerPath()).parent_path(); }

    void installScanner() {
        fs::create_directories(scannerFolder());
        fs::copy_file(QM_BASELINE_SCANNER_STAND_IN, BaselineScan::scannerPath(),
                      fs::copy_options::overwrite_existing);
    }

    // An exit status, or none to keep running until killed.
    void scannerExits(std::optional<int> status) {
        std::ofstream(scannerFolder() / "control") << (status ? std::to_string(*status) : "run");
    }

    std::vector<Launch> launches() const {
        std::vector<Launch> result;
        const auto folder = scannerFolder() / "launches";
        if (!fs::exists(folder)) return result;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".arguments") continue;
            Launch launch;
            std::istringstream lines(readWhole(entry.path()));
            for (std::string line; std::getline(lines, line);) launch.arguments.push_back(line);
            launch.input = readWhole(fs::path(entry.path()).replace_extension(".input"));
            result.push_back(std::move(launch));
        }
        return result;
    }

    bool waitForLaunches(std::size_t count) {
        return runMainLoopUntil([&] { return launches().size() >= count; }, 30s);
    }
    bool waitForLine(const std::string& message, std::size_t times = 1) {
        return runMainLoopUntil([&] { return log->count(message) >= times; }, 30s);
    }
    // Waits until the supervisors of `count` scanner runs in all have ended.
    bool waitForSupervisorsToEnd(std::size_t count) {
        supervised = std::max(supervised, count);
        return waitForLine(kExited, count);
    }

    // A scanner the test starts itself, as one left from an earlier agent.
    pid_t runOwnProcess(const std::string& path, const std::vector<std::string>& arguments = {}) {
        ownProcesses.push_back(Subprocess::spawn(path, arguments));
        ownProcessEnded.push_back(false);
        return ownProcesses.back().pid();
    }
    // Signals one of them unless it has been reaped (its pid may be another
    // process's by then) and gives its exit status.
    int endOwnProcess(std::size_t index, int signal) {
        if (!ownProcessEnded[index]) ::kill(ownProcesses[index].pid(), signal);
        ownProcessEnded[index] = true;
        return ownProcesses[index].waitUntilExit();
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<HookedProcessInfoSource> processes = std::make_shared<HookedProcessInfoSource>();
    ScopedProcessInfoSource scopedProcesses{processes};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    std::shared_ptr<RecordedLog> log = std::make_shared<RecordedLog>();
    std::shared_ptr<AgentGlobalSettings> settings =
        std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
    std::shared_ptr<SessionStorage> session = makeSession();
    std::atomic<bool> policies{true};
    std::atomic<int> policySaveWaits{0};
    // Runs once, inside the next wait for the policies to be saved.
    std::mutex hookMutex;
    std::function<void()> onPolicySaveWait;
    std::vector<Subprocess> ownProcesses;
    std::vector<bool> ownProcessEnded;
    std::size_t supervised = 0;
    // Last, so it goes first: its delayed work holds it only weakly.
    std::shared_ptr<BaselineScan> scan = makeScan();
};

TEST_F(BaselineScanTest, TwoStartsLaunchOneScanner) {
    installScanner();
    scannerExits(std::nullopt);
    scan->start();
    scan->start();
    ASSERT_TRUE(waitForLaunches(1));
    EXPECT_EQ(scan->status(), BaselineStatus::running);
    EXPECT_EQ(log->count("Baseline Scan: Baseline already started."), 1u);
    EXPECT_EQ(policySaveWaits.load(), 1);

    scan->stop();
    ASSERT_TRUE(waitForSupervisorsToEnd(1));
    EXPECT_EQ(launches().size(), 1u);
    EXPECT_EQ(log->count("Baseline Scan: Stopping Baseline Scan..."), 1u);
    // Killed on purpose: not taken for a crash.
    EXPECT_EQ(log->count("Baseline Scan: Process terminated with status 137. Scan status stopped"), 1u);
    EXPECT_TRUE(log->messages(OSLogType::error).empty());
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);
}

TEST_F(BaselineScanTest, ScanCompletedRecordsDateStatusAndSetting) {
    scan->scanCompleted();
    EXPECT_EQ(scan->status(), BaselineStatus::completed);
    EXPECT_EQ(scan->completeDate(), clock->now());
    EXPECT_EQ(settings->baselineComplete(), true);
    EXPECT_EQ(log->count("Baseline Scan: Baseline Scan completed"), 1u);
}

TEST_F(BaselineScanTest, StartSoonAfterCompletionWaitsForTheGuard) {
    installScanner();
    scannerExits(std::nullopt);
    clock->setNow(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s);
    scan->scanCompleted();
    clock->advance(60s);
    scan->start();
    EXPECT_EQ(log->messages(OSLogType::info).back(),
              "Baseline Scan: Baseline scan is not started. Five or less minutes passed after its been "
              "previously completed at date: 2026-01-02 03:04:05 +0000");
    EXPECT_EQ(scan->status(), BaselineStatus::completed);

    clock->advance(239s);
    EXPECT_EQ(log->count(kStarting), 1u);
    EXPECT_TRUE(launches().empty());

    clock->advance(1s);
    ASSERT_TRUE(waitForLaunches(1));
    EXPECT_TRUE(waitForLine(kStarting, 2));
    EXPECT_EQ(log->count("Baseline Scan: Baseline completed at: 2026-01-02 03:04:05 +0000. Restarting..."),
              1u);
    EXPECT_EQ(scan->completeDate(), std::nullopt);
    supervised = 1;
}

TEST_F(BaselineScanTest, StartOnceTheGuardHasPassedLaunchesAtOnceAndClearsTheDate) {
    installScanner();
    scannerExits(std::nullopt);
    scan->scanCompleted();
    clock->advance(300s);
    scan->start();
    EXPECT_EQ(scan->completeDate(), std::nullopt);
    EXPECT_EQ(scan->status(), BaselineStatus::running);
    ASSERT_TRUE(waitForLaunches(1));
    EXPECT_EQ(settings->baselineComplete(), true);
    supervised = 1;
}

TEST_F(BaselineScanTest, WithoutPoliciesWaitsAndLaunchesOnceTheyAreSaved) {
    installScanner();
    scannerExits(std::nullopt);
    policies = false;
    scan->start();
    EXPECT_EQ(scan->status(), BaselineStatus::waitingForPolicies);
    EXPECT_EQ(
        log->count("Baseline Scan: Waiting for policies to be downloaded before starting baseline scan..."),
        1u);
    const std::string stillWaiting = "Baseline Scan: Still waiting for policies...";
    for (std::size_t check = 1; check <= 2; ++check) {
        clock->advance(20s);
        ASSERT_TRUE(waitForLine(stillWaiting, check));
    }
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(policySaveWaits.load(), 0);

    policies = true;
    clock->advance(20s);
    ASSERT_TRUE(waitForLaunches(1));
    EXPECT_EQ(log->count(stillWaiting), 3u);
    EXPECT_GE(policySaveWaits.load(), 1);
    EXPECT_TRUE(runMainLoopUntil([&] { return scan->status() == BaselineStatus::running; }, 30s));
    supervised = 1;
}

TEST_F(BaselineScanTest, StopWhileWaitingForPoliciesLaunchesNothing) {
    installScanner();
    scannerExits(std::nullopt);
    policies = false;
    scan->start();
    const std::string stillWaiting = "Baseline Scan: Still waiting for policies...";
    clock->advance(20s);
    ASSERT_TRUE(waitForLine(stillWaiting));

    scan->stop();
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);
    policies = true;
    clock->advance(20s);
    // The check that was already due still runs, finds the wait stopped and ends it.
    ASSERT_TRUE(waitForLine(stillWaiting, 2));
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(policySaveWaits.load(), 0);
}

// The stop comes while the policy wait has found the policies and waits for
// them to be saved: the start that wait goes on to make is the stopped one's.
TEST_F(BaselineScanTest, StopWhileThePoliciesAreSavedLaunchesNothing) {
    installScanner();
    scannerExits(std::nullopt);
    policies = false;
    scan->start();
    policies = true;
    {
        std::lock_guard lock(hookMutex);
        onPolicySaveWait = [this] { scan->stop(); };
    }
    clock->advance(20s);
    ASSERT_TRUE(waitForLine(kStarting, 2));
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);
    EXPECT_EQ(policySaveWaits.load(), 1);
    EXPECT_TRUE(launches().empty());
}

// A stop that lands while the scanner is being launched, after the scan
// switched to running, must still end that scanner.
TEST_F(BaselineScanTest, StopDuringTheLaunchKillsTheScannerItStarted) {
    installScanner();
    scannerExits(std::nullopt);
    processes->onNextListing([this] { scan->stop(); });
    scan->start();
    ASSERT_TRUE(waitForSupervisorsToEnd(1));
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);
    EXPECT_EQ(log->count("Baseline Scan: Stopping Baseline Scan..."), 1u);
    EXPECT_TRUE(log->messages(OSLogType::error).empty());
}

// A start put off for later (after a crash, or until the re-run guard has
// passed) belongs to the scan a stop ends: it must not launch after it.
TEST_F(BaselineScanTest, StopCancelsAStartPutOffForLater) {
    struct Case {
        const char* name;
        std::function<void()> putOff;
        std::chrono::seconds delay;
    };
    const Case cases[] = {
        {"restart after a crash",
         [this] {
             scannerExits(3);
             scan->start();
             ASSERT_TRUE(waitForSupervisorsToEnd(1));
             ASSERT_EQ(launches().size(), 1u);
         },
         20s},
        {"start within the re-run guard",
         [this] {
             scan->scanCompleted();
             clock->advance(60s);
             scan->start();
         },
         240s},
    };
    installScanner();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.putOff();
        const std::size_t launched = launches().size();
        const std::size_t starts = log->count(kStarting);
        scannerExits(std::nullopt);
        scan->stop();
        const BaselineStatus stopped = scan->status();
        clock->advance(c.delay);
        // The put-off start still comes, finds the stop and ends.
        ASSERT_TRUE(waitForLine(kStarting, starts + 1));
        EXPECT_EQ(scan->status(), stopped);
        EXPECT_EQ(launches().size(), launched);
    }
}

struct ScannerEnd {
    int exitStatus;
    bool restarted;
};

class BaselineScanEndTest : public BaselineScanTest, public ::testing::WithParamInterface<ScannerEnd> {};

// A crash is restarted 20 s later; a scanner that ends well without
// reporting completion is not restarted, leaves the scan stopped, and the
// next start launches it again.
TEST_P(BaselineScanEndTest, ScannerEndingOnItsOwn) {
    const ScannerEnd end = GetParam();
    installScanner();
    scannerExits(end.exitStatus);
    scan->start();
    ASSERT_TRUE(waitForSupervisorsToEnd(1));
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);
    EXPECT_EQ(log->count("Baseline Scan: Process terminated with status " + std::to_string(end.exitStatus) +
                         ". Scan status running"),
              1u);
    const auto errors = log->messages(OSLogType::error);
    scannerExits(std::nullopt);
    if (end.restarted) {
        EXPECT_EQ(errors,
                  std::vector<std::string>{"Baseline Scan: Baseline Scan process unexpectedly quit with "
                                           "status 3. Restarting in 20.0 seconds..."});
        clock->advance(19s);
        EXPECT_EQ(launches().size(), 1u);
        clock->advance(1s);
    } else {
        EXPECT_TRUE(errors.empty());
        scan->start();
    }
    ASSERT_TRUE(waitForLaunches(2));
    EXPECT_TRUE(runMainLoopUntil([&] { return scan->status() == BaselineStatus::running; }, 30s));
    EXPECT_EQ(log->count("Baseline Scan: Baseline already started."), 0u);
    supervised = 2;
}

INSTANTIATE_TEST_SUITE_P(ExitStatus, BaselineScanEndTest,
                         ::testing::Values(ScannerEnd{3, true}, ScannerEnd{0, false}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.exitStatus); });

TEST_F(BaselineScanTest, ScannerLeftRunningIsAwaitedNotLaunchedAgain) {
    installScanner();
    const pid_t earlier = runOwnProcess(BaselineScan::scannerPath());
    ASSERT_TRUE(waitForLaunches(1));
    scan->start();
    ASSERT_TRUE(waitForLine("Baseline Scan: Baseline Scan process is running with pid " +
                            std::to_string(earlier) + ". Waiting for the process to complete."));
    EXPECT_EQ(scan->status(), BaselineStatus::running);
    for (int poll = 0; poll < 3; ++poll) clock->advance(10s);
    EXPECT_EQ(scan->status(), BaselineStatus::running);
    EXPECT_EQ(log->count(kExited), 0u);

    EXPECT_EQ(endOwnProcess(0, SIGTERM), 128 + SIGTERM);
    clock->advance(10s);
    ASSERT_TRUE(waitForLine(kExited));
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);
    // Only the earlier scanner's own record: nothing was launched.
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(BaselineScanTest, ArgumentsCarryTheServersAndTheKeyArrivesOnStandardInput) {
    struct Case {
        const char* name;
        std::optional<std::string> customServer;
        std::string apiServers;
    };
    const Case cases[] = {
        {"finder's servers", std::nullopt,
         R"([{"name":"https://a/","cost":1},{"name":"https://b/","cost":2}])"},
        {"custom server", "https://c/", R"([{"name":"https://c/","cost":0}])"},
    };
    installScanner();
    scannerExits(0);
    std::size_t run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.customServer) session->setCustomApiServer(*c.customServer);
        scan->start();
        ++run;
        ASSERT_TRUE(waitForSupervisorsToEnd(run));
        const auto launched = launches();
        ASSERT_EQ(launched.size(), run);
        const auto latest = std::find_if(launched.begin(), launched.end(), [&](const Launch& launch) {
            return launch.arguments.size() == 6 && launch.arguments[5] == c.apiServers;
        });
        ASSERT_NE(latest, launched.end());
        EXPECT_EQ(latest->arguments, (std::vector<std::string>{"-computerId", "computer-1", "-authKey", "-",
                                                               "-apiServers", c.apiServers}));
        EXPECT_EQ(latest->input, "secret-key\n");
    }
}

TEST_F(BaselineScanTest, MissingScannerIsReportedAndAStartLaterTriesAgain) {
    scan->start();
    EXPECT_EQ(
        log->messages(OSLogType::error),
        std::vector<std::string>{"Baseline Scan: Cannot start Baseline Scan. No such file or directory"});
    EXPECT_EQ(scan->status(), BaselineStatus::stopped);

    installScanner();
    scannerExits(std::nullopt);
    scan->start();
    ASSERT_TRUE(waitForLaunches(1));
    EXPECT_EQ(scan->status(), BaselineStatus::running);
    supervised = 1;
}

// A process name is any program's own choice: only the scanner's executable
// is the agent's to kill.
TEST_F(BaselineScanTest, StopSparesAnotherExecutableNamedLikeTheScanner) {
    installScanner();
    test::TemporaryDirectory elsewhere;
    const auto impostorPath = elsewhere.path() / "Quillmark Baseline Scanner";
    fs::copy_file(QM_BASELINE_SCANNER_STAND_IN, impostorPath);
    runOwnProcess(BaselineScan::scannerPath());
    runOwnProcess(impostorPath.string());

    scan->stop();
    ownProcessEnded[0] = true;
    EXPECT_EQ(ownProcesses[0].waitUntilExit(), 128 + SIGKILL);
    // Had stop signalled it too, that kill would be pending and would end it first.
    EXPECT_EQ(endOwnProcess(1, SIGTERM), 128 + SIGTERM);
}

// Any user may run the installed scanner: with one user's process of it
// there, the agent took it for its own scanner and waited for it instead of
// scanning, for as long as the user kept it running. Only the agent's own
// process of the installed file is its scanner, and the user's is left alone.
TEST_F(BaselineScanTest, AUsersProcessOfTheScannerNeitherHoldsTheScanNorIsEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root starts a process as another user";
    installScanner();
    scannerExits(std::nullopt);
    // So that the user reaches the scanner under the test's root and records his run beside it.
    fs::permissions(root.path(), fs::perms(0755));
    fs::create_directories(scannerFolder() / "launches");
    fs::permissions(scannerFolder() / "launches", fs::perms::all);
    const pid_t users = runOwnProcess(
        "/usr/bin/setpriv", {"--reuid=5555", "--regid=5555", "--clear-groups", BaselineScan::scannerPath()});
    ASSERT_TRUE(waitForLaunches(1));

    scan->start();
    ASSERT_TRUE(waitForLaunches(2));
    EXPECT_EQ(log->count("Baseline Scan: Baseline Scan process is running with pid " + std::to_string(users) +
                         ". Waiting for the process to complete."),
              0u);
    scan->stop();
    ASSERT_TRUE(waitForSupervisorsToEnd(1));
    EXPECT_EQ(endOwnProcess(0, SIGTERM), 128 + SIGTERM) << "the user's process was ended by the stop";
}

}  // namespace
}  // namespace qm
