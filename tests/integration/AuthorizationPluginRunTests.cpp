// The authorization plug-in end to end under a temporary system root: the
// authorization engine's daemon started by the launch runner from its job
// file, its security agent host running as the host account from its
// installed place, the installed plug-in bundle, the test agent recognising
// peers as the agent does, and clients asking as a standard user. Needs root
// (the runner starts daemons as root, the host changes user); skipped
// otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/identity/FileAccountDirectory.h"
#include "platform/launchd/LaunchControl.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "platform/xpc/XPCListener.h"
#include "tests/integration/AuthorizationEngineRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

extern char** environ;

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using authrun::Child;
using authrun::engineListens;
using authrun::install;
using authrun::waitFor;
using authrun::waitForDialog;

constexpr uid_t kHostUid = 392;
constexpr uid_t kAlice = 3501;  // an administrator
constexpr uid_t kBob = 3502;    // a standard user
constexpr const char* kClientProgram = "/usr/local/bin/qm-authorization-client";
// The plug-in repeats its last answer to one client path for a moment.
constexpr const char* kOtherClientProgram = "/usr/local/sbin/qm-authorization-client";

class AuthorizationPluginRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the launch runner starts daemons as root and the host changes user: needs root";
        ::chmod(root.path().c_str(), 0755);
        const auto write = [&](const std::string& relative, const std::string& text) {
            fs::create_directories((root.path() / relative).parent_path());
            std::ofstream(root.path() / relative) << text;
        };
        write("etc/passwd", "root:x:0:0:root:/var/root:/bin/sh\n_securityagent:x:" +
                                std::to_string(kHostUid) + ":42:SecurityAgent:/var/empty:/usr/bin/false\n");
        write("etc/group", "root:x:0:\nshadow:x:42:\nstaff:x:20:\n");
        write("etc/shadow", "root:*::0:99999:7:::\n_securityagent:*::0:99999:7:::\n");
        FileAccountDirectory accounts;
        const auto add = [&](const std::string& name, uid_t uid, const std::string& password) {
            UserAttributes attributes;
            attributes.uniqueID = std::to_string(uid);
            attributes.primaryGroupID = "20";
            attributes.fullName = name;
            attributes.homeDirectory = "/Users/" + name;
            attributes.userShell = "/bin/sh";
            accounts.createUser(name, attributes);
            accounts.setPassword(accounts.usersNamed(name).at(0), password);
            return accounts.usersNamed(name).at(0);
        };
        accounts.addAdminMember(add("alice", kAlice, "alice-pw"));
        add("bob", kBob, "bob-pw");
        // The product account as the agent makes it.
        accounts.addAdminMember(add("Quillmark", 3400, "product-pw"));

        const AuthorizationArray pluginMechanisms{"QuillmarkAuthPlugin:invoke",
                                                  "builtin:reset-password,privileged",
                                                  "builtin:authenticate,privileged"};
        AuthorizationDatabaseDriver::writeDefaultRights({
            {"system.privilege.admin",
             AuthorizationDictionary{{"class", "evaluate-mechanisms"}, {"mechanisms", pluginMechanisms}}},
            {"authenticate-admin-30",
             AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 30}}},
        });
        fs::create_directories(fs::path(authorizationDatabasePath()).parent_path());

        install(fs::path(QM_SECURITY_AGENT_BUNDLE),
                fs::path(AuthorizationEngineNames::hostExecutable).parent_path().parent_path().parent_path());
        install(fs::path(QM_AUTH_PLUGIN_BUNDLE),
                "/Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle");
        install(fs::path(QM_AUTHORIZATION_CLIENT), kClientProgram);
        install(fs::path(QM_AUTHORIZATION_CLIENT), kOtherClientProgram);

        // The engine's daemon, installed with its launch job and started by
        // the launch runner, which passes the system root and the display
        // platform on to it.
        install(fs::path(QM_AUTHORIZATION_ENGINE), AuthorizationEngineNames::executable);
        install(fs::path(QM_AUTHORIZATION_ENGINE_JOB), AuthorizationEngineNames::jobFile);
        ::chmod(systemPath(AuthorizationEngineNames::jobFile).c_str(), 0644);
        runner.emplace(Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", runnerLog().string()}));
        ASSERT_TRUE(waitFor([&] { return fs::exists(systemPath(launchd::kControlSocket)); }));
        ASSERT_TRUE(engineStarted(1));
        ASSERT_TRUE(waitFor([&] { return engineListens(); }));

        agent.emplace(TestAgentProcess::Options{});
        ASSERT_TRUE(agent->commandAcknowledged("answer password product-pw"));
    }

    void TearDown() override {
        // The runner ends its jobs before it ends itself.
        if (runner) {
            ::kill(runner->pid(), SIGTERM);
            EXPECT_EQ(runner->waitUntilExit(), 0);
        }
        if (HasFailure()) {
            if (agent)
                for (const auto& line : agent->lines()) std::cerr << line << "\n";
            std::cerr << runnerLines();
        }
    }

    fs::path runnerLog() const { return root.path() / "launch-runner.log"; }
    std::string runnerLines() const {
        std::ifstream in(runnerLog());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The pids of the engine's daemon the runner started, in order.
    std::vector<pid_t> enginePids() const {
        const std::string started =
            std::string("Launch runner: Started ") + AuthorizationEngineNames::service + " (pid ";
        std::vector<pid_t> pids;
        std::istringstream lines(runnerLines());
        for (std::string line; std::getline(lines, line);)
            if (const auto at = line.find(started); at != std::string::npos)
                pids.push_back(static_cast<pid_t>(std::stol(line.substr(at + started.size()))));
        return pids;
    }
    bool engineStarted(std::size_t times) {
        return waitFor([&] { return enginePids().size() >= times; });
    }

    void answer(const std::string& status) {
        ASSERT_TRUE(agent->commandAcknowledged("answer pluginStatus " + status));
    }

    std::unique_ptr<Child> ask(const std::string& right, const char* program = kClientProgram) {
        return std::make_unique<Child>(kBob, 20, std::vector<std::string>{systemPath(program), right, "3"});
    }

    TemporarySystemRoot root;
    ScopedEnvironmentVariable display{"QT_QPA_PLATFORM", "offscreen"};
    std::optional<Subprocess> runner;
    std::optional<TestAgentProcess> agent;
};

TEST_F(AuthorizationPluginRunTest, APermittingPolicyGrantsWithTheProductAccount) {
    answer("allowed");
    auto client = ask("system.privilege.admin");
    const pid_t pid = client->pid();
    EXPECT_EQ(client->finish(), "status 0\n");
    // The host, running as its account from its installed place, was taken
    // for the plug-in's host; the request came under the asking user's name.
    EXPECT_TRUE(agent->waitForLine("event checkPluginPolicy bob " + std::string(kClientProgram) + " " +
                                   std::to_string(pid)));
}

// The engine's daemon runs as root, and the runner starts it again when it
// ends: a client asking afterwards is answered as before.
TEST_F(AuthorizationPluginRunTest, TheRunnerKeepsTheEngineAlive) {
    answer("allowed");
    EXPECT_EQ(ask("system.privilege.admin")->finish(), "status 0\n");
    const pid_t first = enginePids().front();
    struct stat process {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(first)).c_str(), &process), 0);
    EXPECT_EQ(process.st_uid, 0u);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(engineStarted(2)) << runnerLines();
    EXPECT_NE(enginePids().back(), first);
    ASSERT_TRUE(waitFor([&] { return engineListens(); }));
    EXPECT_EQ(ask("system.privilege.admin")->finish(), "status 0\n");
}

TEST_F(AuthorizationPluginRunTest, ADenyingPolicyShowsTheViewWhereOnlyAnAdministratorIsGranted) {
    answer("denied");
    struct Case {
        const char* name;
        const char* password;
        const char* status;
        const char* program;
    } cases[] = {{"bob", "bob-pw", "status -60005\n", kClientProgram},
                 {"alice", "alice-pw", "status 0\n", kOtherClientProgram}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = ask("system.privilege.admin", c.program);
        const auto dialog = waitForDialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->kind, "plugin-view");
        EXPECT_EQ(dialog->servedUid, kBob);
        EXPECT_TRUE(
            AuthorizationEnginePressButton(dialog->id, authapi::SFButtonTypeOK, {c.name, c.password}));
        EXPECT_EQ(client->finish(), c.status);
    }
}

// The grant is the client process's while it runs, and ends with it.
TEST_F(AuthorizationPluginRunTest, AUserRuleKeepsItsGrantForTheClientAndTellsRootOnly) {
    Child client(kBob, 20, {systemPath(kClientProgram), "--hold", "authenticate-admin-30", "3"});
    const auto dialog = waitForDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->kind, "credentials");
    EXPECT_TRUE(AuthorizationEnginePressButton(dialog->id, authapi::SFButtonTypeOK, {"alice", "alice-pw"}));
    EXPECT_EQ(client.printedThrough("status "), "status 0\n");
    const auto holder = ProcProcessInfoSource().identity(client.pid());
    ASSERT_TRUE(holder);
    const auto kept = AuthorizationCopyKeptGrant("authenticate-admin-30", *holder);
    ASSERT_TRUE(kept);
    EXPECT_GT(*kept, 25s);
    EXPECT_LE(*kept, 30s);
    EXPECT_TRUE(AuthorizationLastAdministratorAuthentication(kAlice));
    EXPECT_EQ(client.finish(), "status 0\n");
    EXPECT_FALSE(AuthorizationCopyKeptGrant("authenticate-admin-30", *holder));

    // A standard user's password is refused.
    auto second = ask("authenticate-admin-30");
    const auto next = waitForDialog();
    ASSERT_TRUE(next);
    EXPECT_TRUE(AuthorizationEnginePressButton(next->id, authapi::SFButtonTypeOK, {"bob", "bob-pw"}));
    EXPECT_EQ(second->finish(), "status -60005\n");
}

// The plug-in hands the product account's password only to the agent, and the
// agent answers only the host at its installed place: a copy of the host
// elsewhere, even root's and run as the host account, is not answered.
TEST_F(AuthorizationPluginRunTest, TheAgentRefusesACopyOfTheHostElsewhere) {
    answer("allowed");
    const std::string elsewhere = "/Library/Elsewhere/SecurityAgent.bundle";
    install(fs::path(QM_SECURITY_AGENT_BUNDLE), elsewhere);
    AuthorizationEngine::Options options;
    options.hostExecutable = elsewhere + "/Contents/MacOS/SecurityAgent";
    AuthorizationEngine copyEngine(options);
    const std::size_t linesBefore = agent->lines().size();
    auto asked = std::async(std::launch::async, [&] {
        return copyEngine.copyRights({::getpid(), kBob, kClientProgram}, {{"system.privilege.admin", {}}}, {},
                                     kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights,
                                     nullptr);
    });
    // Without the agent's answer the plug-in shows its view.
    const AuthorizationClient rootCaller{::getpid(), 0, ""};
    std::vector<AuthorizationDialog> dialogs;
    ASSERT_TRUE(waitFor([&] { return !(dialogs = copyEngine.dialogs(rootCaller)).empty(); }));
    EXPECT_EQ(dialogs.front().kind, "plugin-view");
    EXPECT_TRUE(copyEngine.pressButton(rootCaller, dialogs.front().id, authapi::SFButtonTypeCancel, {}));
    EXPECT_EQ(asked.get(), errAuthorizationCanceled);
    const auto lines = agent->lines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("checkPluginPolicy"), std::string::npos) << lines[i];
}

// The uninstall command's authorization test, run as a standard user at the
// desktop, asks the engine for the administrator right: a cancelled dialog
// refuses, an administrator's name and password grant it for 30 seconds.
TEST_F(AuthorizationPluginRunTest,
       TheUninstallCommandsAuthorizationTestAsksTheEngineForTheAdministratorRight) {
    const std::string probe = "/usr/local/bin/qm-app-uninstall-authorization-probe";
    install(fs::path(QM_UNINSTALL_AUTHORIZATION_PROBE), probe);
    const struct Case {
        const char* name;
        int button;
        std::vector<std::string> fields;
        std::string output;
        bool kept;
    } cases[] = {
        {"cancelled",
         authapi::SFButtonTypeCancel,
         {},
         "error Uninstaller: Cannot uninstall Quillmark. User is not authorized.\nauthorized false\n",
         false},
        {"a standard user's password",
         authapi::SFButtonTypeOK,
         {"bob", "bob-pw"},
         "error Uninstaller: Cannot uninstall Quillmark. User is not authorized.\nauthorized false\n",
         false},
        {"an administrator's password",
         authapi::SFButtonTypeOK,
         {"alice", "alice-pw"},
         "authorized true\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child client(kBob, 20, {systemPath(probe), "gui", "hold"});
        const auto dialog = waitForDialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->kind, "credentials");
        EXPECT_EQ(dialog->servedUid, kBob);
        EXPECT_TRUE(AuthorizationEnginePressButton(dialog->id, c.button, c.fields));
        EXPECT_EQ(client.printedThrough("authorized "), c.output);
        const auto holder = ProcProcessInfoSource().identity(client.pid());
        ASSERT_TRUE(holder);
        const auto kept = AuthorizationCopyKeptGrant("authenticate-admin-30", *holder);
        EXPECT_EQ(kept.has_value(), c.kept);
        if (kept) {
            EXPECT_LE(*kept, 30s);
        }
        EXPECT_EQ(client.finish(), c.output);
    }
}

TEST(AuthorizationEngineAbsentTest, AskingWithoutAnEngineIsDenied) {
    TemporarySystemRoot root;
    const auto authorization = SFAuthorization::authorization();
    EXPECT_EQ(AuthorizationCopyRights(authorization->authorizationRef(), {{"system.privilege.admin", {}}},
                                      nullptr, kAuthorizationFlagInteractionAllowed, nullptr),
              errAuthorizationDenied);
}

}  // namespace
}  // namespace qm::test
