// The main application's menu as the users of a machine meet it: the agent
// runs as root, then the application starts as the console user, who is an
// administrator or a standard user, never root; the authorization engine
// runs as the system runs it, and the test answers its dialog as the person
// at the screen would. Needs root (the programs are root's and run as other
// users, and the engine's host changes user); skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/AppDelegate.h"
#include "platform/identity/FileAccountDirectory.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/security/authorization/AuthorizationPlugin.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/AuthorizationEngineRun.h"
#include "tests/integration/ConsoleUsersRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/SystemLibrary.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace application_menu_run {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 3501;
constexpr uid_t kBob = 3502;
class ApplicationMenuRunTest : public ConsoleUsersRunTest {
  protected:
    ApplicationMenuRunTest() : ConsoleUsersRunTest(kAlice, kBob) {}

    void SetUp() override {
        ConsoleUsersRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const StandardUser* user : {&*alice, &*bob})
            fs::permissions(user->home() / "Desktop", fs::perms(0700));
        // The server turns the debug items on, which offer "Save System Logs".
        auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
        state["checkin"]["options"] = {"Debug"};
        run->server().loadState(state.dump());
    }

    // The agent first, with the user at the console, as a machine starts.
    // `nssWrapper`: the agent names the users of its events from the root's
    // accounts too, as it does on a machine whose accounts these are.
    void startAgentFor(const StandardUser& user,
                       const std::optional<std::string>& nssWrapper = std::nullopt) {
        console.emplace("QUILLMARK_CONSOLE_USER", user.name());
        {
            std::vector<std::unique_ptr<ScopedEnvironmentVariable>> names;
            if (nssWrapper)
                for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                         {"LD_PRELOAD", preloadList({*nssWrapper})},
                         {"NSS_WRAPPER_PASSWD", (run->root() / "etc/passwd").string()},
                         {"NSS_WRAPPER_GROUP", (run->root() / "etc/group").string()}})
                    names.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
            run->startAgent();
        }
        ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating."));
    }

    // A new file the policy denies, executed by `uid` until the agent denies
    // it (the first may come before the agent judges): the denial joins the
    // device's blocked items under that user's name. The file's folder, which
    // names it among the items.
    std::string denyExecutionOf(uid_t uid) {
        EXPECT_TRUE(
            apprun::waitUntilJudging(*run, freshFiles, std::chrono::seconds(60), {"denied-by-path", uid}));
        return apprun::freshDenialFolder(*run, freshFiles).filename().string();
    }
    // The blocked items the user's application lists, each by the folder of
    // denyExecutionOf() in its full path.
    std::vector<std::string> blockedItemsListedFor(const StandardUser& user) {
        auto reader = user.start(std::string(installed::applicationExecutable), {},
                                 {apprun::peerPreloadSetting(preload),
                                  "QM_TEST_PEER_ARGUMENTS=ask\napp\nblockedFilesListWithReply:\n[]\n"},
                                 true);
        const std::string said = reader.readOutputToEnd();
        reader.waitUntilExit();
        const std::string prefix = "blockedFilesListWithReply: reply ";
        const auto at = said.find(prefix);
        if (at == std::string::npos) return {"unreadable: " + said};
        const auto end = said.find('\n', at);
        const auto reply = nlohmann::json::parse(said.substr(at + prefix.size(), end - at - prefix.size()));
        std::vector<std::string> paths;
        for (const auto& item : reply.at(0)) {
            const fs::path path =
                nlohmann::json::parse(item.get<std::string>()).at("fullPath").get<std::string>();
            std::string named = "unnamed";
            for (const auto& component : path)
                if (component.string().starts_with("fresh-")) named = component.string();
            paths.push_back(named);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    int freshFiles = 0;
};

// "Reset History" was sent without a grant and refused without a word, so a
// standard user could not clear even the items he sees. He resets his own
// items; every other user's stay, and no dialog asks him for an
// administrator.
TEST_F(ApplicationMenuRunTest, AStandardUsersResetHistoryEmptiesHisOwnBlockedItemsAndNoOneElses) {
    const auto nssWrapper = findSystemLibrary("libnss_wrapper.so");
    if (!nssWrapper)
        GTEST_SKIP() << "the agent names a test user's executions only through libnss-wrapper "
                        "(scripts/install-deps installs it)";
    startAgentFor(*bob, nssWrapper);
    const std::string his = denyExecutionOf(kBob);
    const std::string roots = denyExecutionOf(0);
    ASSERT_EQ(blockedItemsListedFor(*bob), std::vector<std::string>{his});
    ASSERT_EQ(blockedItemsListedFor(*alice), (std::vector<std::string>{his, roots}));

    const auto app = startApplication(*bob, "reset-history");
    ASSERT_TRUE(waitForRecord(*bob, "reset-history-picked"));
    EXPECT_TRUE(
        run->waitUntil(run->agentLog().parent_path(), [&] { return blockedItemsListedFor(*bob).empty(); }));
    EXPECT_EQ(blockedItemsListedFor(*alice), std::vector<std::string>{roots});
    EXPECT_EQ(run->countLogLines("Agent: Refused resetBlockedItemsHistoryWithReply:"), 0u);
    EXPECT_TRUE(AuthorizationEngineDialogs().empty());
    for (const auto& line : recorded(*bob)) EXPECT_FALSE(line.starts_with("alert ")) << line;
}

// "Save System Logs" as a standard user ended in "Please try again later",
// which never helped: the logs are every user's. The administrator dialog
// is shown; without an administrator's name and password the alert says
// that one is needed, the item is offered again, and nothing is collected.
TEST_F(ApplicationMenuRunTest, AStandardUsersSaveSystemLogsEndsWithAnAlertThatAnAdministratorIsNeeded) {
    startAgentFor(*bob);
    const auto app = startApplication(*bob, "save-logs");
    ASSERT_TRUE(waitForRecord(*bob, "save-logs-picked"));
    answerDialog(*bob, authapi::SFButtonTypeCancel);
    ASSERT_TRUE(waitForRecord(*bob, std::string("alert ") + app::AppDelegate::logsNotSavedTitle + "|" +
                                        app::AppDelegate::logsNeedAdministratorText));
    const auto lines = recorded(*bob);
    EXPECT_EQ(lines.back(), std::string("alert ") + app::AppDelegate::logsNotSavedTitle + "|" +
                                app::AppDelegate::logsNeedAdministratorText);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "menu-item Save System Logs enabled"), lines.end());
    EXPECT_EQ(run->countLogLines("Agent: Start saving System Logs..."), 0u);
    EXPECT_TRUE(fs::is_empty(bob->home() / "Desktop"));
}

// An administrator's "Save System Logs" failed twice over: the application
// never asked for the right, and the archive's default place was
// "/Users/<name>/Desktop" whatever the accounts said. He authenticates in
// the dialog, and the archive lands on his desktop in his home as the
// accounts give it, his alone.
TEST_F(ApplicationMenuRunTest, AnAdministratorWhoAuthenticatesSavesTheSystemLogsOnHisDesktop) {
    const TemporaryDirectory temporary;
    const ScopedEnvironmentVariable temporaryFolder("TMPDIR", temporary.path().string());
    startAgentFor(*alice);
    const auto app = startApplication(*alice, "save-logs");
    ASSERT_TRUE(waitForRecord(*alice, "save-logs-picked"));
    answerDialog(*alice, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
    ASSERT_TRUE(waitForRecord(
        *alice,
        std::string("alert ") + app::AppDelegate::logsSavedTitle + "|" + app::AppDelegate::logsSavedText,
        std::chrono::minutes(3)));
    const fs::path desktop = alice->home() / "Desktop";
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(desktop)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const std::string name = archives[0].filename().string();
    EXPECT_TRUE(name.starts_with("Quillmark-") && name.ends_with(".zip")) << name;
    struct stat status {};
    ASSERT_EQ(::stat(archives[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kAlice);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(run->countLogLines("Agent: Refused saveSystemLogsWithReply:"), 0u);
    EXPECT_FALSE(fs::exists(run->root() / "Users/alice"));
}

// "-customApi" was taken only from root's application: an administrator's
// never asked for the right. It asks at its start, before it links: with
// his name and password the agent takes the server; without them the agent
// ignores it and says so, and so does the application's alert.
TEST_F(ApplicationMenuRunTest, AnAdministratorsCustomApiServerIsTakenOnceHeAuthenticatedAtStart) {
    startAgentFor(*alice);
    const std::string server = "https://alice.example";
    const std::vector<std::string> arguments{"-customApi", server};
    const std::string taken = "Session Storage: Setting custom API server to " + server;
    {
        const auto app = startApplication(*alice, "alerts", arguments);
        answerDialog(*alice, authapi::SFButtonTypeCancel);
        EXPECT_TRUE(waitForRecord(*alice, std::string("alert ") + app::AppDelegate::customApiNotTakenTitle +
                                              "|" + app::AppDelegate::customApiNeedsAdministratorText));
        const std::string ignored = "Agent: Ignored the custom API server " + server + " of PID " +
                                    std::to_string(app.pid()) + " (user " + std::to_string(kAlice) + "): ";
        ASSERT_TRUE(run->waitUntil(run->agentLog().parent_path(), [&] {
            const auto lines = run->logLines();
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(ignored) != std::string::npos;
            });
        }));
        EXPECT_EQ(run->countLogLines(taken), 0u);
    }
    const auto app = startApplication(*alice, "", arguments);
    answerDialog(*alice, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
    ASSERT_TRUE(run->waitForLogLine(taken));
}

}  // namespace application_menu_run
}  // namespace qm::test
