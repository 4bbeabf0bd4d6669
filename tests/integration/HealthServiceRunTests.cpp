// The health service program and the agent program under one temporary
// system root: the agent's start waits for the service's verdict, and a
// sixth quick start of the agent is refused; with the launch runner, the
// agent itself starts the service by loading its daemon job.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/launchd/LaunchControl.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/InstalledPaths.h"
#include "tests/run/AgentRun.h"
#include "tests/support/FolderWait.h"

namespace qm::test {
namespace health_run {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first two texts are looked for in the agent's log through AgentRun, kRefusal in the
// service's own log through linesEndingWith, which is why it carries its level tag but no
// timestamp.
constexpr const char* kHealthy = "Agent: Looks like Quillmark Agent is healthy. Starting...";
constexpr const char* kForcedToStop = "Agent: Health Service forced Agent to stop.";
constexpr const char* kRefusal =
    "[WARNING] Agent Health Manager: Quillmark Agent keeps restarting. Stopping Agent to prevent system from "
    "being in unstable state. Reach to your Tandrel for support.";

// Compares the end of each line, so the timestamp in front does not matter: "2026-01-01 00:00:00
// [INFO] an earlier run" counts for "[INFO] an earlier run". A file that does not exist yet gives
// 0 rather than an error, which lets a wait begin before the service has made its log.
size_t linesEndingWith(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.ends_with(text)) ++count;
    return count;
}

class HealthServiceRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns before `run` is filled, and TearDown relies on that to know there is
        // nothing to end.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the agent takes the health service's connection only from a program that root "
                            "alone can change, which only root can lay out";
        run.emplace();
        program = run->root() / fs::path(installed::healthService).relative_path();
        fs::create_directories(program.parent_path());
        // With an error code the link reports failure instead of throwing, as when the temporary
        // root lies on another file system; the program is then copied.
        std::error_code linked;
        fs::create_hard_link(QM_HEALTH_SERVICE_PROGRAM, program, linked);
        if (linked) fs::copy_file(QM_HEALTH_SERVICE_PROGRAM, program);
        log = run->root() / "Library/Logs/Quillmark/Quillmark-HealthService.log";
        // The folder has to exist before the first wait, since inotify cannot watch a missing
        // path.
        fs::create_directories(log.parent_path());
    }
    void TearDown() override {
        if (!run) return;
        if (service) {
            ::kill(service->pid(), SIGKILL);
            service->waitUntilExit();
        }
        if (runner) {
            // The runner ends the service it started before it ends itself.
            run->killAgent();
            // The pidfd becomes readable when the runner exits, which allows a wait with a limit:
            // 20 seconds after SIGTERM, then SIGKILL. If no pidfd could be opened, SIGKILL follows
            // at once. waitUntilExit comes last, when the runner is already ending.
            UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, runner->pid(), 0)));
            ::kill(runner->pid(), SIGTERM);
            pollfd watched{ended.get(), POLLIN, 0};
            if (!ended || ::poll(&watched, 1, 20000) <= 0) ::kill(runner->pid(), SIGKILL);
            runner->waitUntilExit();
        }
        if (HasFailure()) run->keepRoot();
    }
    // Woken by every change in the log's folder; false when the service
    // (when the test started it) ends or a minute passes first.
    bool waitForServiceLine(const std::string& text, size_t count = 1) {
        // The whole log is read again at each wake, so `count` is a total over the file and not a
        // number of new lines.
        return waitInFolder(log.parent_path(), [&] { return linesEndingWith(log, text) >= count; });
    }
    bool waitInFolder(const fs::path& folder, const std::function<bool()>& done) {
        // The watch is set before `done` is first asked, so a change that falls between the
        // question and the poll still wakes it. Non-blocking, because the loop below reads until
        // nothing is left.
        UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!changes ||
            ::inotify_add_watch(changes.get(), folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0)
            return false;
        // Stays empty when the launch runner started the service; poll passes over a negative
        // descriptor, and the wait then ends by `done` or the deadline.
        UniqueFd ended;
        if (service) ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, service->pid(), 0)));
        // Fixed once, so frequent changes in the folder cannot stretch the minute.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            // Asked before the time is checked, so a condition met just at the deadline still
            // counts.
            if (done()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd watched[2] = {{changes.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
            // Asked again at an interval too: not every change reaches a file event.
            if (::poll(watched, 2, static_cast<int>(std::min(left, kFolderWaitReaskInterval).count())) > 0 &&
                watched[1].revents)
                return done();
            // The events' contents do not matter, but unread ones would make the next poll return
            // at once. They are drained before `done` is asked again, so a later change leaves a
            // fresh event.
            char events[4096];
            while (::read(changes.get(), events, sizeof events) > 0) {
            }
        }
    }

    // Declared first and so destroyed last, after the handles of the processes that ran under its
    // root.
    std::optional<AgentRun> run;
    fs::path program;
    fs::path log;
    // Filled only by the test that spawns the service itself; its exit then cuts a wait short.
    std::optional<Subprocess> service;
    std::optional<Subprocess> runner;
};

TEST_F(HealthServiceRunTest, AgentStartWaitsForTheVerdictAndTheSixthQuickStartIsRefused) {
    // A line of an earlier run: the service appends to its log.
    std::ofstream(log) << "2026-01-01 00:00:00 [INFO] an earlier run\n";
    service.emplace(Subprocess::spawn(program.string(), {}));
    // The agent starts after this line, so it finds the service up and logs "already running"
    // instead of starting one.
    ASSERT_TRUE(waitForServiceLine("[INFO] Starting Quillmark Health Service."));

    run->startAgent();
    ASSERT_TRUE(run->waitForLogLine(kHealthy));
    ASSERT_TRUE(run->waitForLogLine("Health Service Helper: Health Service is already running"));
    for (size_t start = 2; start <= 5; ++start) {
        SCOPED_TRACE(start);
        run->killAgent();
        run->startAgent();
        // The agent's log keeps the earlier starts' lines, so start 3 waits for a third healthy
        // line; waiting for one would succeed immediately.
        ASSERT_TRUE(run->waitForLogLine(kHealthy, start));
    }
    run->killAgent();
    run->startAgent();
    ASSERT_TRUE(run->waitForLogLine(kForcedToStop));
    ASSERT_TRUE(waitForServiceLine(kRefusal));
    EXPECT_EQ(run->countLogLines(kHealthy), 5u);
    // None of the agent's starts waited out its 10 seconds.
    EXPECT_EQ(
        run->countLogLines("Health Service Helper: Health Service failed to connect in reasonable time"), 0u);
    run->killAgent();

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    EXPECT_TRUE(lines.starts_with("2026-01-01 00:00:00 [INFO] an earlier run\n"));
    EXPECT_NE(lines.find("[INFO] -------------------------------------------\n"), std::string::npos);
    // The six starts divide into 2 + 3 + 1 verdicts: no problem, repair, refusal. The first two
    // kinds let the agent run, which gives the 5 healthy lines above.
    EXPECT_EQ(linesEndingWith(log,
                              "[INFO] Agent Health Manager: It appears Quillmark Agent just started. No "
                              "critical problems detected."),
              2u);
    EXPECT_EQ(linesEndingWith(log,
                              "[WARNING] Agent Health Manager: Quillmark Agent keeps restarting. Will try to "
                              "repair."),
              3u);
    EXPECT_EQ(linesEndingWith(log, kRefusal), 1u);
    EXPECT_EQ(linesEndingWith(log, "Communication: Unknown app with bundle id"), 0u);
}

TEST_F(HealthServiceRunTest, TheAgentStartsTheServiceThroughItsDaemonJobAndTheSixthQuickStartIsRefused) {
    // The system's launchctl and the launch runner behind it, under the root.
    const fs::path launchctl = run->root() / "bin/launchctl";
    fs::copy_file(QM_LAUNCHCTL, launchctl);
    const fs::path runnerLog = run->root() / "launch-runner.log";
    runner.emplace(Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", runnerLog.string()}));
    const fs::path socket = run->root() / fs::path(launchd::kControlSocket).relative_path();
    fs::create_directories(socket.parent_path());
    // The agent's start loads the daemon job through the runner, so its control socket must exist
    // first.
    ASSERT_TRUE(waitInFolder(socket.parent_path(), [&] { return fs::exists(socket); }));

    std::set<pid_t> agentPids;
    run->startAgent();
    agentPids.insert(run->agentPid());
    ASSERT_TRUE(run->waitForLogLine(kHealthy));
    EXPECT_EQ(run->countLogLines("Health Service Helper: Starting Health Service..."), 1u);
    EXPECT_EQ(run->countLogLines("Health Service Helper: Failed to start Health Service"), 0u);
    const fs::path job = run->root() / "Library/LaunchDaemons/com.quillmark.app.HealthService.plist";
    struct stat installed {};
    ASSERT_EQ(::stat(job.c_str(), &installed), 0);
    EXPECT_EQ(installed.st_uid, 0u);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so any of those
    // would fail the comparison too.
    EXPECT_EQ(installed.st_mode & 07777, 0644u);
    std::ifstream runnerLines(runnerLog);
    std::stringstream runnerText;
    runnerText << runnerLines.rdbuf();
    EXPECT_NE(runnerText.str().find("Launch runner: Started com.quillmark.app.HealthService (pid "),
              std::string::npos)
        << runnerText.str();

    for (size_t start = 2; start <= 5; ++start) {
        SCOPED_TRACE(start);
        run->killAgent();
        run->startAgent();
        agentPids.insert(run->agentPid());
        ASSERT_TRUE(run->waitForLogLine(kHealthy, start));
    }
    // Starts 2 to 5 make 4; the first one started the service itself. Counted before the sixth
    // start, which could add a line.
    EXPECT_EQ(run->countLogLines("Health Service Helper: Health Service is already running"), 4u);
    run->killAgent();
    run->startAgent();
    agentPids.insert(run->agentPid());
    // A set drops duplicates, so six entries show that each start was a process of its own.
    EXPECT_EQ(agentPids.size(), 6u);
    ASSERT_TRUE(run->waitForLogLine(kForcedToStop));
    ASSERT_TRUE(waitForServiceLine(kRefusal));
    EXPECT_EQ(run->countLogLines(kHealthy), 5u);
    EXPECT_EQ(
        run->countLogLines("Health Service Helper: Health Service failed to connect in reasonable time"), 0u);
    EXPECT_EQ(linesEndingWith(log, kRefusal), 1u);
}

}  // namespace health_run
}  // namespace qm::test
