// Flows that stop the agent's enforcement and then break off half way, as a
// machine's users meet them: an administrator's "Quillmark -uninstall" from
// his desktop whose removal of the extension fails, a root script that stops
// the agent and then does nothing more, and an administrator's "-customApi"
// whose application links to the agent only after the right he gave at its
// start has lapsed. The agent runs as root, the console user is an
// administrator or a standard user, never root; the authorization engine
// runs as the system runs it, and the test answers its dialog as the person
// at the screen would. Needs root; skipped otherwise.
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

#include "agent/core/PeerRequestRules.h"
#include "app/AppDelegate.h"
#include "platform/identity/FileAccountDirectory.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/security/authorization/AuthorizationPlugin.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/AuthorizationEngineRun.h"
#include "tests/integration/ConsoleUsersRun.h"
#include "tests/integration/LifeCycleRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/SystemLibrary.h"

namespace qm::test {
namespace unfinished_stop_run {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 3601;
constexpr uid_t kBob = 3602;
constexpr const char* kUninstallFailedLine =
    "Agent: The uninstall failed after Quillmark Agent had stopped for it. Restarting Quillmark Agent";

class UnfinishedStopRunTest : public ConsoleUsersRunTest {
  protected:
    UnfinishedStopRunTest() : ConsoleUsersRunTest(kAlice, kBob) {}

    void TearDown() override {
        // An uninstaller the agent started and did not end (a test that
        // failed before the failure was reported) waits well over a minute
        // for an agent that is not going: it goes with the run, as the run's
        // other programs.
        if (run)
            for (const auto& process : lifecycle_run::processesOfRun(run->root()))
                if (process.executable.find("QuillmarkUninstaller") != std::string::npos)
                    ::kill(process.pid, SIGKILL);
        ConsoleUsersRunTest::TearDown();
    }

    // The agent with the user at the console, once it enforces the sample
    // policies.
    void startAgentFor(const StandardUser& user) {
        console.emplace("QUILLMARK_CONSOLE_USER", user.name());
        run->startAgent();
    }
    void waitUntilEnforcing(std::size_t updates = 1) {
        ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating.", updates))
            << ::testing::PrintToString(run->lastErrorLines());
        ASSERT_TRUE(apprun::waitUntilJudging(*run, freshFiles))
            << ::testing::PrintToString(run->lastErrorLines());
    }

    // Whether the agent denies the sample its policies deny by path, run by
    // the standard user.
    bool denies() {
        const auto result = run->feed({run->sampleFiles()[2]}, 1, Subprocess::Output::captured, kBob);
        return result.status == 0 && result.output.find("\tdeny\t") != std::string::npos;
    }

    int freshFiles = 0;
};

// The removal failed after the agent had stopped for it, and the agent went
// on judging nothing for as long as its process lived. The application tells
// it now, before its alert: the agent enforces again at once (the bound of
// an unfinished stop, a minute and a half, is not waited for), from the
// stores and registration it kept through the stop. The removal fails
// whoever writes the record: a folder stands in its place.
TEST_F(UnfinishedStopRunTest, AnAdministratorsUninstallWhoseRemovalFailsLeavesAnAgentThatJudgesAtOnce) {
    startAgentFor(*alice);
    waitUntilEnforcing();
    ASSERT_TRUE(denies());
    const fs::path record = run->root() / fs::path(sysext::RecordBackend::recordPath).relative_path();
    fs::remove(record);
    fs::create_directories(record / "kept");

    auto command = startApplication(*alice, "alerts", {"-uninstall"});
    answerDialog(*alice, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
    ASSERT_TRUE(run->waitForLogLine("Agent: Preparing Uninstall process"));
    ASSERT_TRUE(run->waitForLogLine(kUninstallFailedLine, 1, std::chrono::seconds(30)));
    // The uninstaller the agent started for it waits past the agent's own
    // bound for the agent to end, and then removes the rest of the product:
    // an agent that ended within that wait for another reason (a restart its
    // server asks for) would come back to a half-removed product. It ends with the failure,
    // well before its own wait would have run out.
    EXPECT_TRUE(engine_run::waitFor([&] {
        const auto processes = lifecycle_run::processesOfRun(run->root());
        return std::none_of(processes.begin(), processes.end(), [](const auto& process) {
            return process.executable.find("QuillmarkUninstaller") != std::string::npos;
        });
    }));
    EXPECT_TRUE(waitForRecord(*alice,
                              "alert Error uninstalling Quillmark Agent|Error: The extension's record "
                              "could not be removed."))
        << ::testing::PrintToString(recorded(*alice));
    EXPECT_EQ(command.process().waitUntilExit(), 1);

    // Its data stayed with it: it judges from its stores again.
    EXPECT_TRUE(apprun::waitUntilJudging(*run, freshFiles));
    EXPECT_TRUE(denies());
    EXPECT_EQ(run->countLogLines("Agent: Quillmark Agent was stopped "), 0u);
}

// The same failed removal with the agent's server out of reach. The agent
// had removed its data with its stop for the uninstall: it came back knowing
// no product, waited for a first check-in that never came, and judged
// nothing, while its log said it was restarting. Its data stays until the
// uninstall goes ahead, and it judges from its stores again at once: what a
// standard user may not run stays denied.
TEST_F(UnfinishedStopRunTest, AFailedUninstallWithTheServerOutOfReachLeavesAnAgentThatJudgesFromItsStores) {
    startAgentFor(*alice);
    waitUntilEnforcing();
    ASSERT_TRUE(denies());
    const fs::path record = run->root() / fs::path(sysext::RecordBackend::recordPath).relative_path();
    fs::remove(record);
    fs::create_directories(record / "kept");
    run->server().stop();

    auto command = startApplication(*alice, "alerts", {"-uninstall"});
    answerDialog(*alice, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
    ASSERT_TRUE(run->waitForLogLine("Agent: Preparing Uninstall process"));
    ASSERT_TRUE(run->waitForLogLine(kUninstallFailedLine, 1, std::chrono::seconds(30)));
    EXPECT_EQ(command.process().waitUntilExit(), 1);

    // Well within the bound after which an unfinished stop is undone anyway.
    EXPECT_TRUE(apprun::waitUntilJudging(*run, freshFiles, std::chrono::seconds(30), {.uid = kBob}));
    EXPECT_TRUE(denies());
    EXPECT_TRUE(fs::exists(run->storeFolder() / "QuillmarkStorage.db"));
    EXPECT_FALSE(fs::exists(run->storeFolder() / "Remove With Uninstall"));
}

// A root script's stop for an uninstall, and nothing after it: once the
// bound has passed the agent enforces again by itself. A standard user who
// says the uninstall failed is not the process that stopped it, and cannot
// cut short a stop that an uninstall or an update may still finish.
TEST_F(UnfinishedStopRunTest, AStopThatNothingFollowsLeavesAnAgentThatJudgesOnceTheBoundHasPassed) {
    ScopedEnvironmentVariable bound("QUILLMARK_UNFINISHED_STOP_SECONDS", "4");
    startAgentFor(*bob);
    waitUntilEnforcing();
    ASSERT_TRUE(denies());

    const fs::path application = run->root() / fs::path(installed::applicationExecutable).relative_path();
    {
        apprun::UserProgram script(0, application, preload,
                                   {"ask", "app", "stopForUninstall:withReply:", "[false]"});
        ASSERT_TRUE(script.waitForLine("stopForUninstall:withReply: reply [true]"))
            << ::testing::PrintToString(script.lines());
    }
    {
        apprun::UserProgram bobs(kBob, application, preload,
                                 {"ask", "app", "uninstallFailedWithReply:", "[]"});
        ASSERT_TRUE(bobs.waitForLine("uninstallFailedWithReply: reply []"))
            << ::testing::PrintToString(bobs.lines());
        EXPECT_TRUE(run->waitForLogLine(
            "Agent: Ignored the failed uninstall reported by PID " + std::to_string(bobs.pid()) +
            ": the agent is not stopped for an uninstall that process asked for"));
    }
    ASSERT_TRUE(run->waitForLogLine(
        "Agent: Quillmark Agent was stopped 4 seconds ago and neither replaced nor removed. Restarting "
        "Quillmark Agent",
        1, std::chrono::seconds(30)));
    EXPECT_TRUE(run->waitForLogLine("Agent: Starting Quillmark Agent Events Monitor...", 2));
    // That line comes before its client takes executions.
    EXPECT_TRUE(apprun::waitUntilJudging(*run, freshFiles));
    EXPECT_TRUE(denies());
    EXPECT_EQ(run->countLogLines(kUninstallFailedLine), 0u);
}

// "-customApi" from an administrator whose application links only after the
// right he gave at its start has lapsed (the extension's approval pending,
// the agent not yet up): the agent ignored the server and nobody was told.
// The application asks him once more when the agent asks for the server:
// with his name and password the agent takes it; without them the
// application says in its alert that it was not set. The right is kept for
// five seconds here rather than thirty, so that the test need not wait half
// a minute for it to lapse.
TEST_F(UnfinishedStopRunTest, ALateLinkWithACustomApiServerEndsWithTheServerSetOrTheAlertShown) {
    AuthorizationDatabaseDriver::writeDefaultRights(
        {{"authenticate-admin-30",
          AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 5}}}});
    const std::string server = "https://alice.example";
    const std::string taken = "Session Storage: Setting custom API server to " + server;
    const std::string right(PeerRequestRules::administratorRight);
    // Alice at the console from the start: her application links once an agent is up.
    console.emplace("QUILLMARK_CONSOLE_USER", alice->name());
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "given" : "refused");
        if (run->agentRunning()) run->stopAgent();
        auto app = startApplication(*alice, "alerts", {"-customApi", server});
        answerDialog(*alice, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
        const auto holder = ProcProcessInfoSource().identity(app.pid());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(
            engine_run::waitFor([&] { return AuthorizationCopyKeptGrant(right, *holder).has_value(); }));
        ASSERT_TRUE(
            engine_run::waitFor([&] { return !AuthorizationCopyKeptGrant(right, *holder).has_value(); }));

        startAgentFor(*alice);
        if (given) {
            answerDialog(*alice, authapi::SFButtonTypeOK, {"alice", kAlicePassword});
            EXPECT_TRUE(run->waitForLogLine(taken));
        } else {
            answerDialog(*alice, authapi::SFButtonTypeCancel);
            EXPECT_TRUE(waitForRecord(*alice, std::string("alert ") +
                                                  app::AppDelegate::customApiNotTakenTitle + "|" +
                                                  app::AppDelegate::customApiNeedsAdministratorText));
            EXPECT_TRUE(run->waitForLogLine("Agent: Ignored the custom API server " + server + " of PID " +
                                            std::to_string(app.pid()) + " (user " + std::to_string(kAlice) +
                                            "): it is not root, and the authorization engine keeps no "
                                            "\"authenticate-admin-30\" grant for it"));
            EXPECT_EQ(run->countLogLines(taken), 0u);
        }
    }
}

}  // namespace unfinished_stop_run
}  // namespace qm::test
