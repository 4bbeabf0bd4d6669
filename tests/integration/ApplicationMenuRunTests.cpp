// The main application's menu as the users of a machine meet it: the agent
// runs as root, then the application starts as the console user, who is an
// administrator or a standard user, never root; the authorization engine
// runs as the system runs it, and the test answers its dialog as the person
// at the screen would. Needs root (the programs are root's and run as other
// users, and the engine's host changes user); skipped otherwise.
#include <gtest/gtest.h>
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
#include "tests/integration/UserProgram.h"
#include "tests/run/AgentRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/SystemLibrary.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace application_menu_run {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 3501;  // an administrator
constexpr uid_t kBob = 3502;    // a standard user
constexpr const char* kAlicePassword = "alice-pw";

struct User {
    const char* name;
    uid_t uid;
};
constexpr User kAdministrator{"alice", kAlice};
constexpr User kStandardUser{"bob", kBob};

class ApplicationMenuRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the programs are root's and run as other users, and the authorization engine's "
                            "host changes user: needs root";
        run.emplace();
        ASSERT_TRUE(apprun::installApplication(*run));
        ASSERT_TRUE(apprun::activateCarriedExtension(*run));
        apprun::placeDriver(*run);
        // The users reach the installed programs and the services.
        fs::permissions(run->root(), fs::perms(0755));

        AuthorizationEngineRun::writeAccountFiles();
        FileAccountDirectory accounts;
        // Homes where this system keeps them, not in "/Users".
        accounts.addAdminMember(
            AuthorizationEngineRun::addUser(accounts, "alice", kAlice, kAlicePassword, "/home/alice"));
        AuthorizationEngineRun::addUser(accounts, "bob", kBob, "bob-pw", "/home/bob");
        fs::create_directories(run->root() / "home");
        fs::permissions(run->root() / "home", fs::perms(0755));
        for (const User& user : {kAdministrator, kStandardUser}) {
            // Each home as a login leaves it, with a desktop and a runtime folder.
            for (const fs::path& folder :
                 {home(user), home(user) / "Desktop", home(user) / "Library", runtimeFolder(user)}) {
                fs::create_directories(folder);
                ASSERT_EQ(::chown(folder.c_str(), user.uid, user.uid), 0);
                fs::permissions(folder, fs::perms(0700));
            }
        }
        AuthorizationDatabaseDriver::writeDefaultRights({AuthorizationEngineRun::administratorRightRule()});
        fs::create_directories(fs::path(authorizationDatabasePath()).parent_path());
        engine.emplace(run->agentLog().parent_path() / "launch-runner.log");
        ASSERT_TRUE(engine->start()) << engine->runnerLines();

        // The users load the test peer from the root: the build folder may
        // lie where no other user may go.
        preload = run->root() / "usr/lib/quillmark-test-peer/preload.so";
        fs::create_directories(preload.parent_path());
        fs::copy_file(QM_AGENT_TEST_PEER_PRELOAD, preload);
        fs::permissions(preload, fs::perms(0644));

        // The server turns the debug items on, which offer "Save System Logs".
        auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
        state["checkin"]["options"] = {"Debug"};
        run->server().loadState(state.dump());
    }
    void TearDown() override {
        if (HasFailure() && run) {
            for (const auto& line : run->lastErrorLines(30)) std::cerr << line << "\n";
            for (const User& user : {kAdministrator, kStandardUser})
                std::cerr << apprun::readText(home(user) / "Library/Logs/Quillmark/Quillmark-App.log");
            if (engine) std::cerr << engine->runnerLines();
            run->keepRoot();
        }
    }

    fs::path home(const User& user) const { return run->root() / "home" / user.name; }
    fs::path runtimeFolder(const User& user) const {
        return run->root() / "run/user" / std::to_string(user.uid);
    }
    fs::path recordFile(const User& user) const { return home(user) / "driver-record.txt"; }
    fs::path application() const {
        return run->root() / fs::path(installed::applicationExecutable).relative_path();
    }

    // The agent first, with the user at the console, as a machine starts.
    // `nssWrapper`: the agent names the users of its events from the root's
    // accounts too, as it does on a machine whose accounts these are.
    void startAgentFor(const User& user, const std::optional<std::string>& nssWrapper = std::nullopt) {
        console.emplace("QUILLMARK_CONSOLE_USER", user.name);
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

    // The application as the user's login starts it, acting as `script` says
    // (app/testing/AppRunDriver.cpp).
    std::unique_ptr<UserProgram> startApplication(const User& user, const std::string& script,
                                                  const std::vector<std::string>& arguments = {}) {
        std::ofstream{recordFile(user)};
        EXPECT_EQ(::chown(recordFile(user).c_str(), user.uid, user.uid), 0);
        return std::make_unique<UserProgram>(
            user.uid, application(), arguments,
            std::vector<std::string>{"HOME=/home/" + std::string(user.name), "USER=" + std::string(user.name),
                                     "XDG_RUNTIME_DIR=" + runtimeFolder(user).string(),
                                     "QT_QPA_PLATFORM=offscreen",
                                     "QUILLMARK_APP_DRIVER_RECORD=" + recordFile(user).string(),
                                     "QUILLMARK_APP_DRIVER_SCRIPT=" + script});
    }
    // The driver's record of what the user saw, each line without its time.
    std::vector<std::string> recorded(const User& user) const {
        std::vector<std::string> lines;
        std::istringstream in(apprun::readText(recordFile(user)));
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.rfind(' ')));
        return lines;
    }
    bool waitForRecord(const User& user, const std::string& line,
                       std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
        return apprun::waitForChange(
            home(user),
            [&] {
                const auto lines = recorded(user);
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            bound);
    }

    // The engine's dialog shown for the user's process, answered as a person
    // would: cancelled, or with a name and password.
    void answerDialog(const User& user, int button, const std::vector<std::string>& fields = {}) {
        const auto dialog = AuthorizationEngineRun::waitForDialog(std::chrono::seconds(60));
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->kind, "credentials");
        EXPECT_EQ(dialog->servedUid, user.uid);
        EXPECT_TRUE(AuthorizationEnginePressButton(dialog->id, button, fields));
    }

    // A new file the policy denies, executed by `uid`: the denial joins the
    // device's blocked items under that user's name. The file's folder, which
    // names it among the items.
    std::string denyExecutionOf(uid_t uid) {
        const std::string fresh = "fresh-" + std::to_string(++freshFiles);
        const fs::path folder = run->root() / fresh / "quillmark-samples";
        fs::create_directories(folder);
        fs::copy_file(run->root() / "quillmark-samples/denied-by-path", folder / "denied-by-path");
        const auto result = run->feed({folder / "denied-by-path"}, 1, Subprocess::Output::captured, uid);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.output.find("\tdeny\t"), std::string::npos) << result.output;
        return fresh;
    }
    // The blocked items the user's application lists, each by the folder of
    // denyExecutionOf() in its full path.
    std::vector<std::string> blockedItemsListedFor(const User& user) {
        UserProgram reader(user.uid, application(), preload,
                           {"ask", "app", "blockedFilesListWithReply:", "[]"});
        const auto lines = reader.finish();
        std::vector<std::string> paths;
        const std::string prefix = "blockedFilesListWithReply: reply ";
        if (lines.empty() || !lines.front().starts_with(prefix)) return {"unreadable"};
        const auto reply = nlohmann::json::parse(lines.front().substr(prefix.size()));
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

    const ScopedEnvironmentVariable display{"QT_QPA_PLATFORM", "offscreen"};
    std::optional<AgentRun> run;
    std::optional<AuthorizationEngineRun> engine;
    std::optional<ScopedEnvironmentVariable> console;
    fs::path preload;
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
    startAgentFor(kStandardUser, nssWrapper);
    const std::string his = denyExecutionOf(kBob);
    const std::string roots = denyExecutionOf(0);
    ASSERT_EQ(blockedItemsListedFor(kStandardUser), std::vector<std::string>{his});
    ASSERT_EQ(blockedItemsListedFor(kAdministrator), (std::vector<std::string>{his, roots}));

    const auto app = startApplication(kStandardUser, "reset-history");
    ASSERT_TRUE(waitForRecord(kStandardUser, "reset-history-picked"));
    EXPECT_TRUE(run->waitUntil(run->agentLog().parent_path(),
                               [&] { return blockedItemsListedFor(kStandardUser).empty(); }));
    EXPECT_EQ(blockedItemsListedFor(kAdministrator), std::vector<std::string>{roots});
    EXPECT_EQ(run->countLogLines("Agent: Refused resetBlockedItemsHistoryWithReply:"), 0u);
    EXPECT_TRUE(AuthorizationEngineDialogs().empty());
    for (const auto& line : recorded(kStandardUser)) EXPECT_FALSE(line.starts_with("alert ")) << line;
}

// "Save System Logs" as a standard user ended in "Please try again later",
// which never helped: the logs are every user's. The administrator dialog
// is shown; without an administrator's name and password the alert says
// that one is needed, the item is offered again, and nothing is collected.
TEST_F(ApplicationMenuRunTest, AStandardUsersSaveSystemLogsEndsWithAnAlertThatAnAdministratorIsNeeded) {
    startAgentFor(kStandardUser);
    const auto app = startApplication(kStandardUser, "save-logs");
    ASSERT_TRUE(waitForRecord(kStandardUser, "save-logs-picked"));
    answerDialog(kStandardUser, authapi::SFButtonTypeCancel);
    ASSERT_TRUE(waitForRecord(kStandardUser, std::string("alert ") + app::AppDelegate::logsNotSavedTitle +
                                                 "|" + app::AppDelegate::logsNeedAdministratorText));
    const auto lines = recorded(kStandardUser);
    EXPECT_EQ(lines.back(), std::string("alert ") + app::AppDelegate::logsNotSavedTitle + "|" +
                                app::AppDelegate::logsNeedAdministratorText);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "menu-item Save System Logs enabled"), lines.end());
    EXPECT_EQ(run->countLogLines("Agent: Start saving System Logs..."), 0u);
    EXPECT_TRUE(fs::is_empty(home(kStandardUser) / "Desktop"));
}

// An administrator's "Save System Logs" failed twice over: the application
// never asked for the right, and the archive's default place was
// "/Users/<name>/Desktop" whatever the accounts said. He authenticates in
// the dialog, and the archive lands on his desktop in his home as the
// accounts give it, his alone.
TEST_F(ApplicationMenuRunTest, AnAdministratorWhoAuthenticatesSavesTheSystemLogsOnHisDesktop) {
    const TemporaryDirectory temporary;
    const ScopedEnvironmentVariable temporaryFolder("TMPDIR", temporary.path().string());
    startAgentFor(kAdministrator);
    const auto app = startApplication(kAdministrator, "save-logs");
    ASSERT_TRUE(waitForRecord(kAdministrator, "save-logs-picked"));
    answerDialog(kAdministrator, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
    ASSERT_TRUE(waitForRecord(
        kAdministrator,
        std::string("alert ") + app::AppDelegate::logsSavedTitle + "|" + app::AppDelegate::logsSavedText,
        std::chrono::minutes(3)));
    const fs::path desktop = home(kAdministrator) / "Desktop";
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
// ignores it and says so.
TEST_F(ApplicationMenuRunTest, AnAdministratorsCustomApiServerIsTakenOnceHeAuthenticatedAtStart) {
    startAgentFor(kAdministrator);
    const std::string server = "https://alice.example";
    const std::vector<std::string> arguments{"-customApi", server};
    const std::string taken = "Session Storage: Setting custom API server to " + server;
    {
        const auto app = startApplication(kAdministrator, "", arguments);
        answerDialog(kAdministrator, authapi::SFButtonTypeCancel);
        const std::string ignored = "Agent: Ignored the custom API server " + server + " of PID " +
                                    std::to_string(app->pid()) + " (user " + std::to_string(kAlice) + "): ";
        ASSERT_TRUE(run->waitUntil(run->agentLog().parent_path(), [&] {
            const auto lines = run->logLines();
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(ignored) != std::string::npos;
            });
        }));
        EXPECT_EQ(run->countLogLines(taken), 0u);
    }
    const auto app = startApplication(kAdministrator, "", arguments);
    answerDialog(kAdministrator, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
    ASSERT_TRUE(run->waitForLogLine(taken));
}

}  // namespace application_menu_run
}  // namespace qm::test
