// The installed programs run by users against the running agent, as a user
// meets them and as he turns them against it: a process a user starts is
// his whatever executable it runs, and he can preload a library into it that
// speaks the program's protocol. The agent takes device-wide changes only
// from root (or a process the authorization engine keeps the administrator
// right for), device-wide reads from root and administrators, and root's
// services' protocols from root alone; enforcement goes on through every
// refusal.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/PeerRequestRules.h"
#include "platform/identity/FileAccountDirectory.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/Subprocess.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/AuthorizationEngineRun.h"
#include "tests/run/AgentRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {
namespace peer_requests_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kAlice = 3501;  // at the console, an administrator
constexpr uid_t kBob = 3502;    // a standard user

using apprun::UserProgram;

class PeerRequestRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the programs are installed root's and run as two other users: needs root";
        run.emplace();
        ASSERT_TRUE(apprun::installApplication(*run));
        // The users reach the installed programs and the agent's service.
        fs::permissions(run->root(), fs::perms(0755));
        std::ofstream(run->root() / "etc/passwd")
            << "root:x:0:0:root:/root:/bin/sh\nalice:x:" << kAlice << ":" << kAlice
            << ":Alice:/Users/alice:/bin/sh\nbob:x:" << kBob << ":" << kBob << ":Bob:/Users/bob:/bin/sh\n";
        std::ofstream(run->root() / "etc/group") << "root:x:0:\nadmin:x:80:root,alice\n";
        preload = apprun::userReadablePreload(*run);
        console.emplace("QUILLMARK_CONSOLE_USER", "alice");
    }
    void TearDown() override {
        if (HasFailure() && run) apprun::keepFailedRun(*run);
    }

    fs::path installed(std::string_view systemTermsPath) const {
        return run->root() / fs::path(systemTermsPath).relative_path();
    }
    fs::path application() const { return installed(installed::applicationExecutable); }
    fs::path uiAgent() const { return installed(installed::uiAgentExecutable); }
    fs::path healthService() const { return installed(installed::healthService); }

    // Its first start, until it judges executions.
    void startAgent() { ASSERT_TRUE(apprun::startUntilJudging(*run, freshFiles)); }
    // Whether the agent still judges executions: an execution of a file its
    // policy denies, never asked about before, is denied by the agent itself.
    bool judging() { return apprun::judgesAFreshDenial(*run, ++freshFiles); }
    // Once the agent's monitoring was started: asks until it judges.
    bool judgingAgain() { return apprun::waitUntilJudging(*run, freshFiles); }
    // The agent's log lines that contain `text`.
    std::size_t logLinesWith(const std::string& text) const {
        const auto lines = run->logLines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    static bool isBatch(const std::string& line) { return line.starts_with("batch"); }

    std::optional<AgentRun> run;
    fs::path preload;
    std::optional<ScopedEnvironmentVariable> console;
    int freshFiles = 0;
};

// What a standard user's application asked used to be done: enforcement
// paused and the console user's application ended, another registration
// taken for every later server call, every user's logs handed over, and the
// agent stopped for good by a refused update.
TEST_F(PeerRequestRunTest, AStandardUsersProgramsAreRefusedEveryDeviceWideRequestAndEnforcementGoesOn) {
    startAgent();
    ASSERT_TRUE(judging());
    struct Request {
        const char* selector;
        const char* arguments;
        const char* refusal;
    };
    const Request appRequests[] = {
        {"stopForUpdateWithAppPid:withReply:", "[0]", "reply [false]"},
        {"setComputerInfoWithComputerId:authKey:withReply:", R"(["made-up","made-up-key"])", "reply []"},
        {"stopBaselineScanWithReply:", "[]", "reply []"},
        {"prepareUninstallProcessWithEnableElevationForSilentUninstall:withReply:", "[true]", "reply []"},
        {"stopForUninstall:withReply:", "[true]", "reply [false]"},
        {"saveSystemLogsWithReply:", "[]", "reply [false]"},
    };
    std::vector<std::string> words{"ask", "app"};
    std::vector<std::string> expected;
    for (const auto& request : appRequests) {
        words.insert(words.end(), {request.selector, request.arguments});
        expected.push_back(std::string(request.selector) + " " + request.refusal);
    }
    expected.emplace_back("done");
    UserProgram app(kBob, application(), preload, words);
    const pid_t asker = app.pid();
    EXPECT_EQ(app.finish(), expected);
    for (const auto& request : appRequests)
        EXPECT_EQ(logLinesWith(std::string("[ERROR] Agent: Refused ") + request.selector + " from PID " +
                               std::to_string(asker) + " (user " + std::to_string(kBob) + "): "),
                  1u)
            << request.selector;
    EXPECT_TRUE(judging());

    // The first form of the update with a path that does not exist.
    UserProgram ui(
        kBob, uiAgent(), preload,
        {"ask", "uiAgent", "updateQuillmarkAppWithUpdateFilePath:withReply:", R"(["/nowhere/Quillmark.app"])",
         "updateQuillmarkAppV2WithUpdateFilePath:withReply:", R"(["/nowhere/Quillmark.app"])"});
    EXPECT_EQ(ui.finish(), (std::vector<std::string>{
                               "updateQuillmarkAppWithUpdateFilePath:withReply: reply [false]",
                               "updateQuillmarkAppV2WithUpdateFilePath:withReply: reply [false]", "done"}));
    EXPECT_EQ(run->countLogLines("Agent: Stopping Quillmark Agent..."), 0u);
    EXPECT_TRUE(judging());

    // The health service's file run by the user is only the user.
    UserProgram health(kBob, healthService(), preload, {"probe", "healthService"});
    EXPECT_EQ(health.finish(), std::vector<std::string>{"refused"});
    EXPECT_EQ(run->countLogLines(
                  "(user " + std::to_string(kBob) +
                  ") the protocol ESHealthServiceMessageProtocol: only root's own process may speak it"),
              1u);
    EXPECT_TRUE(judging());
    EXPECT_TRUE(run->agentRunning());
}

// The server may offer the installed version itself: its signed manifest
// verifies, and it is not another version. Its reinstall used to stop the
// agent for good through the first form, and to let the user's application
// pause enforcement after the second, as often as he liked.
TEST_F(PeerRequestRunTest, AStandardUsersReinstallOfTheInstalledBundleNeitherStopsNorPausesEnforcement) {
    apprun::trustDevelopmentAnchor(*run);
    const fs::path source = run->root() / "Users/bob/Downloads/source";
    apprun::builtApplicationCopy(source);
    const auto download = apprun::downloadAs(kBob, source, run->root() / "Users/bob/Downloads/update");
    apprun::offerUpdate(*run, "stable", download.sha256);
    startAgent();
    ASSERT_TRUE(judging());
    const std::string bundle = nlohmann::json(download.application.string()).dump();
    UserProgram first(
        kBob, uiAgent(), preload,
        {"ask", "uiAgent", "updateQuillmarkAppWithUpdateFilePath:withReply:", "[" + bundle + "]"});
    EXPECT_EQ(first.finish(), (std::vector<std::string>{
                                  "updateQuillmarkAppWithUpdateFilePath:withReply: reply [true]", "done"}));
    EXPECT_EQ(run->countLogLines("Agent: Stopping Quillmark Agent..."), 0u);
    EXPECT_TRUE(judging());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        UserProgram second(
            kBob, uiAgent(), preload,
            {"ask", "uiAgent", "updateQuillmarkAppV2WithUpdateFilePath:withReply:", "[" + bundle + "]"});
        EXPECT_EQ(second.finish(),
                  (std::vector<std::string>{"updateQuillmarkAppV2WithUpdateFilePath:withReply: reply [true]",
                                            "done"}));
        UserProgram app(kBob, application(), preload,
                        {"ask", "app", "stopForUpdateWithAppPid:withReply:", "[0]"});
        EXPECT_EQ(app.finish(),
                  (std::vector<std::string>{"stopForUpdateWithAppPid:withReply: reply [false]", "done"}));
        EXPECT_TRUE(judging());
    }
    EXPECT_TRUE(run->agentRunning());
}

// The update the user's UI agent downloads into his own folder is a newer
// release the server offers: handed over with the first form, it stopped the
// agent for good. A standard user's first form is the second: the release
// is installed, and the application's stop for it pauses enforcement once,
// until it has gone.
TEST_F(PeerRequestRunTest, AStandardUsersFirstFormUpdateToANewerReleaseNeverStopsTheAgentForGood) {
    apprun::trustDevelopmentAnchor(*run);
    apprun::makeInstalledReleaseOlder(*run, "0.9");
    const fs::path source = run->root() / "Users/bob/Downloads/source";
    apprun::builtApplicationCopy(source);
    const auto download = apprun::downloadAs(kBob, source, run->root() / "Users/bob/Downloads/update");
    apprun::offerUpdate(*run, "stable", download.sha256);
    startAgent();
    ASSERT_TRUE(judging());
    UserProgram ui(kBob, uiAgent(), preload,
                   {"ask", "uiAgent", "updateQuillmarkAppWithUpdateFilePath:withReply:",
                    "[" + nlohmann::json(download.application.string()).dump() + "]"});
    EXPECT_EQ(ui.finish(), (std::vector<std::string>{
                               "updateQuillmarkAppWithUpdateFilePath:withReply: reply [true]", "done"}));
    EXPECT_EQ(run->countLogLines("Agent: Stopping Quillmark Agent..."), 0u);
    EXPECT_TRUE(judging());

    UserProgram app(kBob, application(), preload,
                    {"ask", "app", "stopForUpdateWithAppPid:withReply:", "[0]",
                     "stopForUpdateWithAppPid:withReply:", "[0]"});
    EXPECT_EQ(app.finish(),
              (std::vector<std::string>{"stopForUpdateWithAppPid:withReply: reply [true]",
                                        "stopForUpdateWithAppPid:withReply: reply [false]", "done"}));
    ASSERT_TRUE(
        run->waitForLogLine("Agent: Stop for update failed. Quillmark app has been closed. Timeout: false. "
                            "Restarting Quillmark Agent"));
    EXPECT_TRUE(judgingAgain());
    EXPECT_TRUE(run->agentRunning());
}

// Any user's application asked for rapid check-ins again and again: each
// request restarted the check-in timer, so the agent checked in never more,
// its normal check-in included, for as long as he went on.
TEST_F(PeerRequestRunTest, RepeatedRapidCheckinsFromAStandardUserLeaveTheRegularCheckinOnTime) {
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    state["checkin"]["policyRefreshIntervalSeconds"] = 2;
    run->server().loadState(state.dump());
    startAgent();
    ASSERT_TRUE(run->waitForLogLine(
        "Checkin Reporter: Scheduling Checkin timer for 2.0 seconds. Is rapid checkin false"));
    const auto checkinsSince = [&](std::size_t from) {
        std::vector<std::chrono::system_clock::time_point> times;
        const auto requests = run->server().requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].endpoint == "checkin") times.push_back(requests[i].receivedAt);
        return times;
    };
    const std::size_t before = run->server().requests().size();
    // Far more often than every five seconds, until six check-ins came or a minute passed.
    std::vector<std::string> words{"ask", "app"};
    for (int request = 0; request < 5; ++request) words.insert(words.end(), {"rapidCheckinWithReply:", "[]"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int asked = 0;
    while (checkinsSince(before).size() < 6 && std::chrono::steady_clock::now() < deadline) {
        UserProgram app(kBob, application(), preload, words);
        ASSERT_EQ(app.finish().back(), "done");
        asked += 5;
    }
    const auto checkins = checkinsSince(before);
    ASSERT_GE(checkins.size(), 6u) << asked << " requests";
    // The normal timer's two seconds, its second of tolerance and a check-in's own time.
    for (std::size_t i = 1; i < checkins.size(); ++i)
        EXPECT_LE(checkins[i] - checkins[i - 1], std::chrono::milliseconds(4500)) << i;
    EXPECT_EQ(run->countLogLines(
                  "Checkin Reporter: Scheduling Checkin timer for 5.0 seconds. Is rapid checkin true"),
              1u);
    EXPECT_TRUE(judging());
}

// Any user's application asked the agent to install its components, and the
// authorization plug-in and the PAM module went in on a device whose modules
// never had elevation on.
TEST_F(PeerRequestRunTest, AStandardUsersInstallRequestPutsBackOnlyWhatTheDevicesModulesAskFor) {
    startAgent();
    UserProgram app(kBob, application(), preload, {"ask", "app", "installComponentsWithReply:", "[]"});
    const auto answered = app.finish();
    ASSERT_EQ(answered.back(), "done");
    EXPECT_TRUE(run->waitForLogLine("Agent: Elevation is not enabled. Auth components are not installed"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed(installed::authPluginBundle))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed(installed::authModule))));
    EXPECT_EQ(run->countLogLines("Agent: Could not install auth components. Elevation not possible"), 0u);
    EXPECT_TRUE(judging());
}

// The stores (policies, administrators, the users of maintenance modes) were
// readable by everybody, and a standard user read them with sqlite3. They and
// the agent's settings are root's alone, those an earlier release left open
// too.
TEST_F(PeerRequestRunTest, TheAgentsStoresAndSettingsAreUnreadableByAStandardUser) {
    // Whether bob's process may open the file for reading.
    const auto bobReads = [](const fs::path& path) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kBob) != 0 || ::setuid(kBob) != 0) ::_exit(2);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << path << " " << status;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    const fs::path settings = installed("/Library/Preferences/com.quillmark.app.agent.plist");
    const auto productFiles = [&] {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(run->storeFolder()))
            if (entry.is_regular_file() && entry.path().filename().string().find(".db") != std::string::npos)
                files.push_back(entry.path());
        if (fs::exists(settings)) files.push_back(settings);
        return files;
    };
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto files = productFiles();
        EXPECT_GE(files.size(), 4u);
        for (const auto& file : files) {
            struct stat status {};
            ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
            EXPECT_EQ(status.st_uid, 0u) << file;
            EXPECT_EQ(status.st_mode & 07, 0u) << file;
            EXPECT_FALSE(bobReads(file)) << file;
        }
    };
    startAgent();
    check("made by this release");

    // As an earlier release left them.
    run->stopAgent();
    for (const auto& file : productFiles()) fs::permissions(file, fs::perms(0644));
    ASSERT_TRUE(bobReads(productFiles().front()));
    // The last of the four stores, opened one after another at every start.
    const std::string kStoresLoaded = "Agent: Elevation configuration storage initialized.";
    const std::size_t started = run->countLogLines(kStoresLoaded);
    run->startAgent();
    ASSERT_TRUE(run->waitForLogLine(kStoresLoaded, started + 1));
    check("left open by an earlier release");
    EXPECT_TRUE(judgingAgain());
}

// Root's own programs have what they ask, and an administrator reads every
// user's blocked items; a standard user reads his own. The logs of every
// user are root's, or an administrator's who authenticated for them.
TEST_F(PeerRequestRunTest, RootChangesAndAnAdministratorReadsWhatAStandardUserIsRefused) {
    startAgent();
    // Root's denial joins the device's blocked list.
    ASSERT_TRUE(judging());
    const std::vector<std::string> reads{
        "ask", "app", "blockedFilesListWithReply:", "[]", "saveSystemLogsWithReply:", "[]"};
    UserProgram bob(kBob, application(), preload, reads);
    EXPECT_EQ(bob.finish(), (std::vector<std::string>{"blockedFilesListWithReply: reply [[]]",
                                                      "saveSystemLogsWithReply: reply [false]", "done"}));
    UserProgram alice(kAlice, application(), preload, reads);
    const auto alices = alice.finish();
    ASSERT_EQ(alices.size(), 3u);
    EXPECT_NE(alices[0].find("denied-by-path"), std::string::npos) << alices[0];
    EXPECT_EQ(alices[1], "saveSystemLogsWithReply: reply [false]");
    EXPECT_EQ(logLinesWith("Agent: Refused "), 2u);

    // Root registers again with the same identity and stops the scan; a
    // refused first-form update leaves even root's agent judging.
    UserProgram root(0, application(), preload,
                     {"ask", "app", "setComputerInfoWithComputerId:authKey:withReply:",
                      std::string(R"([")") + AgentRun::kComputerId + R"(",")" + AgentRun::kAuthKey + R"("])",
                      "stopBaselineScanWithReply:", "[]", "resetBlockedItemsHistoryWithReply:", "[]"});
    EXPECT_EQ(root.finish(),
              (std::vector<std::string>{"setComputerInfoWithComputerId:authKey:withReply: reply []",
                                        "stopBaselineScanWithReply: reply []",
                                        "resetBlockedItemsHistoryWithReply: reply []", "done"}));
    UserProgram rootUpdate(0, uiAgent(), preload,
                           {"ask", "uiAgent", "updateQuillmarkAppWithUpdateFilePath:withReply:",
                            R"(["/nowhere/Quillmark.app"])"});
    EXPECT_EQ(
        rootUpdate.finish(),
        (std::vector<std::string>{"updateQuillmarkAppWithUpdateFilePath:withReply: reply [false]", "done"}));
    EXPECT_EQ(logLinesWith("Agent: Refused "), 2u);
    EXPECT_TRUE(judging());

    // Root's stop for an uninstall stops enforcement.
    UserProgram uninstall(0, application(), preload,
                          {"ask", "app", "stopForUninstall:withReply:", "[false]"});
    EXPECT_EQ(uninstall.finish(),
              (std::vector<std::string>{"stopForUninstall:withReply: reply [true]", "done"}));
    EXPECT_FALSE(judging());
}

// The live audit streamed root's and every other user's executions to any
// user's application, and a second user's application took the console
// user's link.
TEST_F(PeerRequestRunTest, AStandardUsersAuditShowsOnlyHisOwnAndNeverTakesTheConsoleUsersLink) {
    startAgent();
    // No application holds the link: the standard user's takes it, and sees
    // none of root's executions in the batches that follow one.
    UserProgram bob(kBob, application(), preload, {"audit"});
    ASSERT_TRUE(bob.waitForLine("started"));
    ASSERT_TRUE(bob.waitForLine(isBatch));
    ASSERT_TRUE(judging());
    for (int batch = 0; batch < 3; ++batch) ASSERT_TRUE(bob.waitForLine(isBatch));
    for (const auto& line : bob.lines())
        if (isBatch(line)) {
            EXPECT_EQ(line.find("root"), std::string::npos) << line;
        }

    // The console user, an administrator, takes it and sees root's.
    UserProgram alice(kAlice, application(), preload, {"audit"});
    ASSERT_TRUE(alice.waitForLine("started"));
    ASSERT_TRUE(judging());
    EXPECT_TRUE(alice.waitForLine(
        [](const std::string& line) { return isBatch(line) && line.find(" root") != std::string::npos; }));

    // The standard user's application again: the console user keeps it.
    UserProgram again(kBob, application(), preload, {"audit"});
    ASSERT_TRUE(again.waitForLine("started"));
    ASSERT_TRUE(run->waitForLogLine("Communication: Kept the console user's application link: PID " +
                                    std::to_string(again.pid()) + " (user " + std::to_string(kBob) +
                                    ") is another user's application"));
    for (int batch = 0; batch < 2; ++batch) ASSERT_TRUE(alice.waitForLine(isBatch));
    EXPECT_TRUE(std::none_of(again.lines().begin(), again.lines().end(), isBatch));
}

// Any user's application stopped the live audit the console user's window
// shows: it runs for the application that holds the link, and only that
// application's user or root ends it.
TEST_F(PeerRequestRunTest, AnotherUsersApplicationCannotStopTheConsoleUsersLiveAudit) {
    startAgent();
    UserProgram alice(kAlice, application(), preload, {"audit"});
    ASSERT_TRUE(alice.waitForLine("started"));
    ASSERT_TRUE(alice.waitForLine(isBatch));
    UserProgram bob(kBob, application(), preload, {"ask", "app", "stopRealtimeUnifiedAuditWithReply:", "[]"});
    const pid_t asker = bob.pid();
    EXPECT_EQ(bob.finish(),
              (std::vector<std::string>{"stopRealtimeUnifiedAuditWithReply: reply []", "done"}));
    EXPECT_EQ(logLinesWith("[ERROR] Agent: Refused stopRealtimeUnifiedAuditWithReply: from PID " +
                           std::to_string(asker) + " (user " + std::to_string(kBob) + "): "),
              1u);
    // Batches keep coming once a second; a stopped audit sends none.
    for (int batch = 0; batch < 3; ++batch) ASSERT_TRUE(alice.waitForLine(isBatch));
    EXPECT_EQ(run->countLogLines("Realtime Unified Audit Reporter: Stopped."), 0u);
}

// When the main application links, the agent asks it for a custom API
// server and sent every later check-in, download and report there, with the
// device's registration: any user's application named his own server, which
// then decided the device's policies and options. Only root's is taken.
TEST_F(PeerRequestRunTest, AStandardUsersApplicationNeverChoosesTheDevicesServer) {
    startAgent();
    UserProgram bob(kBob, application(), preload, {"link", "app", "answering", "https://bob.example"});
    ASSERT_TRUE(bob.waitForLine("ready"));
    const std::string ignored = "[ERROR] Agent: Ignored the custom API server https://bob.example of PID " +
                                std::to_string(bob.pid()) + " (user " + std::to_string(kBob) + "): ";
    ASSERT_TRUE(run->waitUntil(run->agentLog().parent_path(), [&] { return logLinesWith(ignored) == 1; }));
    EXPECT_EQ(logLinesWith("Session Storage: Setting custom API server to"), 0u);

    UserProgram root(0, application(), preload, {"link", "app", "answering", "https://root.example"});
    ASSERT_TRUE(root.waitForLine("ready"));
    ASSERT_TRUE(run->waitForLogLine("Session Storage: Setting custom API server to https://root.example"));
    EXPECT_EQ(logLinesWith("https://bob.example"), 1u);
}

// A second user's UI agent took the console user's link: his notices of
// every user's blocked executions and the access requests of the console
// user's application went to the other user, and the console user's went
// nowhere.
TEST_F(PeerRequestRunTest, AnotherUsersUIAgentNeverTakesTheConsoleUsersLink) {
    startAgent();
    UserProgram alice(kAlice, uiAgent(), preload, {"link", "uiAgent"});
    ASSERT_TRUE(alice.waitForLine("ready"));
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    UserProgram bob(kBob, uiAgent(), preload, {"link", "uiAgent"});
    ASSERT_TRUE(bob.waitForLine("ready"));
    ASSERT_TRUE(run->waitForLogLine("Communication: Kept the console user's UI agent link: PID " +
                                    std::to_string(bob.pid()) + " (user " + std::to_string(kBob) +
                                    ") is another user's UI agent"));
    EXPECT_EQ(run->countLogLines("Agent: Quillmark UI Agent connection established"), 1u);
    EXPECT_TRUE(run->agentRunning());
}

// Any user's application had the console user's UI agent show a request
// for access to whatever item it described, with his name on the request it
// sends: a user's application asks only his own UI agent.
TEST_F(PeerRequestRunTest, AnotherUsersApplicationCannotShowARequestAccessWindowToTheConsoleUser) {
    startAgent();
    const fs::path calls = run->root() / "alice-ui-agent-calls";
    std::ofstream{calls};
    ASSERT_EQ(::chown(calls.c_str(), kAlice, kAlice), 0);
    UserProgram ui(kAlice, uiAgent(), preload, {"link-ui-agent", calls.string()});
    ASSERT_TRUE(ui.waitForLine("ready"));
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    const auto ask = [&](uid_t uid, const std::string& item) {
        UserProgram app(
            uid, application(), preload,
            {"ask", "app", "showRequestAccessWindowWithBlockedData:withReply:", "[\"" + item + "\"]"});
        const pid_t asker = app.pid();
        EXPECT_EQ(app.finish(), (std::vector<std::string>{
                                    "showRequestAccessWindowWithBlockedData:withReply: reply []", "done"}));
        return asker;
    };
    const pid_t bob = ask(kBob, "bob's item");
    EXPECT_EQ(
        logLinesWith("[ERROR] Agent: Refused showRequestAccessWindowWithBlockedData:withReply: from PID " +
                     std::to_string(bob) + " (user " + std::to_string(kBob) + "): "),
        1u);
    ask(kAlice, "alice's item");
    const std::string shown = "called showRequestAccessWindowWithBlockedData:withReply: alice's item";
    ASSERT_TRUE(run->waitUntil(calls.parent_path(),
                               [&] { return apprun::readText(calls).find(shown) != std::string::npos; }));
    EXPECT_EQ(apprun::readText(calls).find("bob's item"), std::string::npos);
}

// A user's process running the health service's file was taken for the
// running service: the agent waited for its handshake, and a second process
// of the user's that linked meanwhile as the service answered no, and the
// agent stopped. Only root's process at the installed path counts as the
// running service, and only root's may speak its protocol.
TEST_F(PeerRequestRunTest, AUsersHealthServiceProcessNeitherCountsAsRunningNorStopsTheAgent) {
    UserProgram running(kBob, healthService(), preload, {"pause"});
    ASSERT_TRUE(running.waitForLine("paused"));
    run->startAgent();
    const fs::path socket = run->root() / "var/run/xpc/com.quillmark.app.agent.xpc";
    fs::create_directories(socket.parent_path());
    ASSERT_TRUE(run->waitUntil(socket.parent_path(), [&] { return fs::exists(socket); }));
    UserProgram linking(kBob, healthService(), preload, {"link", "healthService", "refusing"});
    const pid_t linker = linking.pid();
    ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating."));
    ASSERT_TRUE(judgingAgain());
    EXPECT_EQ(linking.finish(), std::vector<std::string>{"linking"});
    EXPECT_EQ(run->countLogLines("Health Service Helper: Health Service is already running"), 0u);
    EXPECT_EQ(run->countLogLines("Agent: Health Service forced Agent to stop."), 0u);
    EXPECT_EQ(run->countLogLines("Communication: Refused PID " + std::to_string(linker) + " (user " +
                                 std::to_string(kBob) +
                                 ") the protocol ESHealthServiceMessageProtocol: only root's own process may "
                                 "speak it"),
              1u);
    EXPECT_TRUE(judging());
}

// An administrator's process was granted the administrator right by the
// authorization engine and ended; a process of another user that came to
// have its pid, the main application with his library preloaded, asked to
// stop enforcement for good, and the agent stopped judging. A grant is the
// process's that earned it: whatever has its pid once it has ended, of
// another user or of the same, is refused, and enforcement goes on.
TEST_F(PeerRequestRunTest, AGrantPassesToNoProcessThatTakesItsHoldersPidAndEnforcementGoesOn) {
    // The engine's daemon and its host under the run's root, as the system
    // runs them: the host as its own account from its root-owned place.
    constexpr uid_t kHostAccount = 392;
    std::ofstream(run->root() / "etc/passwd", std::ios::app)
        << "_securityagent:x:" << kHostAccount << ":42:SecurityAgent:/var/empty:/usr/bin/false\n";
    std::ofstream(run->root() / "etc/group", std::ios::app) << "shadow:x:42:\n";
    std::ofstream(run->root() / "etc/shadow") << "root:*::0:99999:7:::\n_securityagent:*::0:99999:7:::\n"
                                              << "alice:*::0:99999:7:::\nbob:*::0:99999:7:::\n";
    FileAccountDirectory accounts;
    accounts.setPassword(accounts.usersNamed("alice").at(0), "alice-pw");
    test::AuthorizationDatabaseDriver::writeDefaultRights(
        {{"authenticate-admin-30",
          AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 30}}}});
    fs::create_directories(fs::path(authorizationDatabasePath()).parent_path());
    ASSERT_TRUE(engine_run::installRootOwned(
        fs::path(QM_SECURITY_AGENT_BUNDLE),
        fs::path(AuthorizationEngineNames::hostExecutable).parent_path().parent_path().parent_path()));
    const std::string client = "/usr/local/bin/qm-authorization-client";
    ASSERT_TRUE(engine_run::installRootOwned(fs::path(QM_AUTHORIZATION_CLIENT), client));
    ScopedEnvironmentVariable display("QT_QPA_PLATFORM", "offscreen");
    auto engine = Subprocess::spawn(QM_AUTHORIZATION_ENGINE, {});
    const auto endEngine = [&] {
        ::kill(engine.pid(), SIGTERM);
        engine.waitUntilExit();
    };
    ASSERT_TRUE(engine_run::waitFor([] { return AuthorizationEngineRun::listens(); }));
    startAgent();
    ASSERT_TRUE(judging());

    struct Case {
        const char* name;
        uid_t holder;
    };
    const Case cases[] = {
        {"an administrator's process", kAlice},
        {"his own earlier process, granted with an administrator's password", kBob},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_run::Child holder(
            c.holder, c.holder,
            {systemPath(client), "--hold", std::string(PeerRequestRules::administratorRight), "3"});
        const auto dialog = AuthorizationEngineRun::waitForDialog();
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(
            AuthorizationEnginePressButton(dialog->id, authapi::SFButtonTypeOK, {"alice", "alice-pw"}));
        ASSERT_EQ(holder.printedThrough("status "), "status 0\n");
        const auto held = ProcProcessInfoSource().identity(holder.pid());
        ASSERT_TRUE(held);
        ASSERT_TRUE(AuthorizationCopyKeptGrant(std::string(PeerRequestRules::administratorRight), *held));
        EXPECT_EQ(holder.finish(), "status 0\n");

        // Bob's main application where the holder was, within the grant's
        // thirty seconds.
        UserProgram app(kBob, application(), preload,
                        {"ask", "app", "stopForUninstall:withReply:", "[false]"}, held->pid);
        if (app.startError() == EPERM) {
            endEngine();
            GTEST_SKIP() << "starting a process at a chosen pid needs the rights to restore processes";
        }
        ASSERT_EQ(app.pid(), held->pid) << std::strerror(app.startError());
        EXPECT_EQ(app.finish(),
                  (std::vector<std::string>{"stopForUninstall:withReply: reply [false]", "done"}));
        EXPECT_EQ(logLinesWith("[ERROR] Agent: Refused stopForUninstall:withReply: from PID " +
                               std::to_string(held->pid) + " (user " + std::to_string(kBob) +
                               "): it is not root, the server does not allow a silent uninstall, and the "
                               "authorization engine keeps no \"" +
                               std::string(PeerRequestRules::administratorRight) + "\" grant for it"),
                  1u);
        EXPECT_EQ(run->countLogLines("Agent: Stopping Quillmark Agent..."), 0u);
        EXPECT_TRUE(judging());
    }
    EXPECT_TRUE(run->agentRunning());
    endEngine();
}

}  // namespace peer_requests_run
}  // namespace qm::test
