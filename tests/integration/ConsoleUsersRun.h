#pragma once

// A run of the agent and the main application as the users of a machine meet
// them: the agent runs as root, the console user is an administrator or a
// standard user, never root; the authorization engine runs as the system
// runs it, and the test answers its dialog as the person at the screen
// would. Needs root (the programs are root's and run as other users, and the
// engine's host changes user); skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/identity/FileAccountDirectory.h"
#include "platform/security/authorization/AuthorizationPlugin.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/AuthorizationEngineRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {

// The user's application, ended with the test however the test ends: a
// program a user's login started outlives the test otherwise.
class UserApplication {
  public:
    explicit UserApplication(Subprocess process) : process_(std::move(process)) {}
    UserApplication(UserApplication&&) = default;
    ~UserApplication() {
        if (process_.pid() <= 0) return;
        ::kill(process_.pid(), SIGKILL);
        process_.waitUntilExit();
    }
    pid_t pid() const { return process_.pid(); }
    Subprocess& process() { return process_; }

  private:
    Subprocess process_;
};

// The installed product with its carried extension active, the engine
// running, and two users of the machine: alice an administrator who knows
// her password, bob a standard user, with the uids a test program gives them.
class ConsoleUsersRunTest : public ::testing::Test {
  protected:
    static constexpr const char* kAlicePassword = "alice-pw";

    ConsoleUsersRunTest(uid_t aliceUid, uid_t bobUid) : aliceUid_(aliceUid), bobUid_(bobUid) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
        run.emplace();
        ASSERT_TRUE(apprun::installApplication(*run));
        ASSERT_TRUE(apprun::activateCarriedExtension(*run));
        apprun::placeDriver(*run);

        // The console's users in the root's accounts, homes where this system
        // keeps them ("/home/<name>", not "/Users").
        AuthorizationEngineRun::writeAccountFiles();
        alice.emplace(*run, "alice", aliceUid_);
        bob.emplace(*run, "bob", bobUid_);
        FileAccountDirectory accounts;
        const auto alices = accounts.usersNamed("alice").at(0);
        accounts.setPassword(alices, kAlicePassword);
        accounts.addAdminMember(alices);
        accounts.setPassword(accounts.usersNamed("bob").at(0), "bob-pw");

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
    }
    void TearDown() override {
        if (HasFailure() && run) {
            for (const auto& line : run->lastErrorLines(30)) std::cerr << line << "\n";
            for (const StandardUser* user : {alice ? &*alice : nullptr, bob ? &*bob : nullptr})
                if (user) std::cerr << apprun::readText(user->logFile("Quillmark-App.log"));
            if (engine) std::cerr << engine->runnerLines();
            run->keepRoot();
        }
    }

    std::filesystem::path recordFile(const StandardUser& user) const {
        return user.home() / "driver-record.txt";
    }
    // The application as the user's login starts it, acting as `script` says
    // (app/testing/AppRunDriver.cpp).
    UserApplication startApplication(const StandardUser& user, const std::string& script,
                                     const std::vector<std::string>& arguments = {}) {
        std::ofstream{recordFile(user)};
        EXPECT_EQ(::chown(recordFile(user).c_str(), user.uid(), user.uid()), 0);
        return UserApplication(user.start(
            std::string(installed::applicationExecutable), arguments,
            {"QT_QPA_PLATFORM=offscreen", "QUILLMARK_APP_DRIVER_RECORD=" + recordFile(user).string(),
             "QUILLMARK_APP_DRIVER_SCRIPT=" + script}));
    }
    // The driver's record of what the user saw, each line without its time.
    std::vector<std::string> recorded(const StandardUser& user) const {
        std::vector<std::string> lines;
        std::istringstream in(apprun::readText(recordFile(user)));
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.rfind(' ')));
        return lines;
    }
    bool waitForRecord(const StandardUser& user, const std::string& line,
                       std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
        return apprun::waitForChange(
            user.home(),
            [&] {
                const auto lines = recorded(user);
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            bound);
    }

    // The engine's dialog shown for the user's process, answered as a person
    // would: cancelled, or with a name and password.
    void answerDialog(const StandardUser& user, int button, const std::vector<std::string>& fields = {}) {
        const auto dialog = AuthorizationEngineRun::waitForDialog(std::chrono::seconds(60));
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->kind, "credentials");
        EXPECT_EQ(dialog->servedUid, user.uid());
        EXPECT_TRUE(AuthorizationEnginePressButton(dialog->id, button, fields));
    }

    const ScopedEnvironmentVariable display{"QT_QPA_PLATFORM", "offscreen"};
    std::optional<AgentRun> run;
    std::optional<StandardUser> alice;
    std::optional<StandardUser> bob;
    std::optional<AuthorizationEngineRun> engine;
    std::optional<ScopedEnvironmentVariable> console;
    std::filesystem::path preload;

  private:
    const uid_t aliceUid_;
    const uid_t bobUid_;
};

}  // namespace qm::test
