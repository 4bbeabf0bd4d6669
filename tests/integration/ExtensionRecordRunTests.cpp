// The record of the active system extensions on a machine with the product:
// its root service started by the launch runner, the agent running, and the
// console user's programs asking the service for a change. A standard user
// deactivates nothing; an administrator who is not root uninstalls the
// product from his desktop, where the authorization engine keeps the
// administrator's right for his application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/identity/FileAccountDirectory.h"
#include "platform/proc/Subprocess.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/AuthorizationEngineRun.h"
#include "tests/integration/LifeCycleRun.h"
#include "tests/integration/RecordServiceRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/FileText.h"
#include "tests/support/FolderWait.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace extension_record_run {

namespace fs = std::filesystem;

const std::string kAgent = "com.quillmark.app.agent";

// The client of the record service where every user can run it, root's; as
// the system names it.
std::string installClient() {
    const std::string client = "/usr/local/bin/qm-system-extensions-client";
    EXPECT_TRUE(engine_run::installRootOwned(fs::path(QM_SYSTEM_EXTENSIONS_CLIENT), client));
    return client;
}

// A standard console user asks the record service to deactivate the agent's
// extension: refused, the record stays and the agent goes on judging.
TEST(ExtensionRecordRunTest, AStandardUsersDeactivationIsRefusedAndTheAgentKeepsJudging) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    ASSERT_TRUE(apprun::installApplication(run));
    ASSERT_TRUE(apprun::activateCarriedExtension(run));
    const auto carried = sysext::RecordBackend::activeExtension(kAgent);
    const StandardUser user(run);
    const apprun::ApplicationEnvironment environment(run, user);
    TemporaryDirectory logs;
    SystemDaemonsRun daemons(run.root(), {SystemDaemonsRun::recordDaemon()}, logs.path() / "runner.log");
    daemons.start();
    const std::string client = installClient();
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(run, freshFiles));

    auto asked = user.start(client, {"deactivate", kAgent}, {}, true);
    const std::string said = asked.readOutputToEnd();
    EXPECT_EQ(asked.waitUntilExit(), 1);
    EXPECT_EQ(
        said,
        "Not permitted: only root, or a process the authorization engine keeps the \"authenticate-admin-30\" "
        "grant for, may deactivate an extension.\n");
    EXPECT_EQ(sysext::RecordBackend::activeExtension(kAgent), carried);
    // The daemon's line reaches the log through the runner, which may copy it
    // after the client has its answer.
    const std::string refusal =
        "System extensions: Refused the deactivation of uid " + std::to_string(user.uid());
    EXPECT_TRUE(waitInFolder(daemons.runnerLog().parent_path(), [&] {
        return fileText(daemons.runnerLog()).find(refusal) != std::string::npos;
    })) << fileText(daemons.runnerLog());
    EXPECT_TRUE(apprun::judgesAFreshDenial(run, ++freshFiles));
}

// A standard user asks the record service again and again: the runner's log,
// which takes the daemon's lines, gets his first refusals of the window, and
// the count of the rest when the window ends or, at the latest, when the
// runner ends the daemon; never a line a request.
TEST(ExtensionRecordRunTest, AUsersFloodLeavesTheRunnersLogHisShareAndTheCountAtTheDaemonsEnd) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    ASSERT_TRUE(apprun::installApplication(run));
    ASSERT_TRUE(apprun::activateCarriedExtension(run));
    const auto carried = sysext::RecordBackend::activeExtension(kAgent);
    const StandardUser user(run);
    TemporaryDirectory logs;
    SystemDaemonsRun daemons(run.root(), {SystemDaemonsRun::recordDaemon()}, logs.path() / "runner.log");
    daemons.start();
    const std::string client = installClient();
    constexpr int kRequests = 60;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        auto asked = user.start(client, {"deactivate", kAgent}, {}, true);
        asked.readOutputToEnd();
        ASSERT_EQ(asked.waitUntilExit(), 1);
    }
    daemons.stop();
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(sysext::RecordBackend::activeExtension(kAgent), carried);
    const std::string text = fileText(daemons.runnerLog());
    const std::string refusal =
        "System extensions: Refused the deactivation of uid " + std::to_string(user.uid());
    const std::string summary = " more refusals from uid " + std::to_string(user.uid()) + " in the last 10 s";
    std::size_t written = 0;
    long summed = 0;
    std::size_t summaries = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(refusal) != std::string::npos) ++written;
        const auto at = line.find("System extensions: ");
        if (at != std::string::npos && line.ends_with(summary)) {
            summed += std::stol(line.substr(at + std::string("System extensions: ").size()));
            ++summaries;
        }
    }
    // Twenty lines a window. A window opens only once the one before it has
    // ended, so the requests spanned no more than one a ten seconds and the
    // one open at the start; only a window that left lines out is summed up,
    // and one must have when the requests outnumber what the windows hold.
    const auto windows = static_cast<std::size_t>(elapsed / std::chrono::seconds(10)) + 1;
    EXPECT_LE(written, 20u * windows) << text;
    if (static_cast<std::size_t>(kRequests) > 20u * windows) {
        EXPECT_GE(summaries, 1u) << text;
    }
    EXPECT_EQ(static_cast<long>(written) + summed, kRequests) << text;
}

// An administrator, not root, at his desktop runs "Quillmark -uninstall": the
// engine asks for his password and keeps the administrator's right for his
// application, so the agent stops for the uninstall and starts the
// uninstaller, the record service removes the extension's record for that
// very process, the application ends on the deactivation's report, and,
// once the system ended the deactivated agent, the uninstaller removes the
// application.
TEST(ExtensionRecordRunTest, AnAdministratorsUninstallFromHisDesktopRemovesTheRecordAndTheAgent) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    ::chmod(run.root().c_str(), 0755);
    ASSERT_TRUE(apprun::installApplication(run));
    ASSERT_TRUE(apprun::activateCarriedExtension(run));

    // The accounts: the engine's, then the administrator with his password.
    AuthorizationEngineRun::writeAccountFiles();
    const std::string password = "dana-admin-password";
    const StandardUser admin(run, "dana", 4545);
    {
        FileAccountDirectory accounts;
        const auto dana = accounts.usersNamed("dana").at(0);
        accounts.addAdminMember(dana);
        accounts.setPassword(dana, password);
    }
    AuthorizationDatabaseDriver::writeDefaultRights({AuthorizationEngineRun::administratorRightRule()});
    fs::create_directories(fs::path(authorizationDatabasePath()).parent_path());
    const apprun::ApplicationEnvironment environment(run, admin);
    admin.own(admin.logFile("Quillmark-App.log").parent_path());

    // The system's daemons, started by one launch runner: the authorization
    // engine, the filter configuration's and the extensions' record's.
    ASSERT_TRUE(engine_run::installRootOwned(fs::path(QM_SECURITY_AGENT_BUNDLE),
                                             fs::path(AuthorizationEngineNames::hostExecutable)
                                                 .parent_path()
                                                 .parent_path()
                                                 .parent_path()
                                                 .string()));
    TemporaryDirectory logs;
    SystemDaemonsRun daemons(
        run.root(), {SystemDaemonsRun::recordDaemon(), SystemDaemonsRun::filterConfigurationDaemon()});
    AuthorizationEngineRun engine(logs.path() / "runner.log");
    daemons.setOtherRunnerLog(engine.runnerLog());
    ASSERT_TRUE(engine.start()) << engine.runnerLines();
    daemons.waitForServices();

    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));

    auto command = admin.start(std::string(installed::applicationExecutable), {"-uninstall"}, {}, true);
    // The engine's dialog, at his desktop: his name and password.
    const auto dialog = AuthorizationEngineRun::waitForDialog(std::chrono::seconds(60));
    ASSERT_TRUE(dialog) << fileText(admin.logFile("Quillmark-App.log")) << engine.runnerLines();
    EXPECT_EQ(dialog->servedUid, admin.uid());
    EXPECT_TRUE(AuthorizationEnginePressButton(dialog->id, authapi::SFButtonTypeOK, {"dana", password}));

    // The record goes, removed by the service for his application.
    const fs::path record = run.root() / fs::path(sysext::RecordBackend::recordPath).relative_path();
    const bool deactivated =
        run.waitUntil(record.parent_path(), [] { return !sysext::RecordBackend::activeExtension(kAgent); });
    const bool commandEnded = lifecycle_run::waitForEnd(command.pid());
    const std::string output = command.readOutputToEnd();
    const int status = command.waitUntilExit();
    const std::string appLog = fileText(admin.logFile("Quillmark-App.log"));
    if (!deactivated) run.keepRoot();
    ASSERT_TRUE(deactivated) << appLog << engine.runnerLines()
                             << ::testing::PrintToString(run.lastErrorLines());
    EXPECT_TRUE(commandEnded);
    EXPECT_EQ(status, 0) << output << appLog;
    EXPECT_NE(appLog.find("[INFO] Application: Quillmark Agent uninstalled."), std::string::npos) << appLog;
    EXPECT_NE(engine.runnerLines().find("System extensions: Deactivated com.quillmark.app.agent for uid " +
                                        std::to_string(admin.uid())),
              std::string::npos)
        << engine.runnerLines();

    // The system ends the deactivated agent; the uninstaller, which waited
    // for it, removes the application.
    run.stopAgent();
    const fs::path uninstallerLog = run.root() / "Library/Logs/Quillmark/Quillmark-Uninstaller.log";
    const bool finished = waitInFolder(uninstallerLog.parent_path(), [&] {
        const auto lines = lifecycle_run::messagesOf(uninstallerLog);
        return !lines.empty() && lines.back() == "Uninstaller: Uninstall finished";
    });
    EXPECT_TRUE(finished) << fileText(uninstallerLog);
    EXPECT_FALSE(fs::exists(run.root() / fs::path(installed::applicationBundle).relative_path()));
    if (HasFailure()) run.keepRoot();
}

}  // namespace extension_record_run
}  // namespace qm::test
