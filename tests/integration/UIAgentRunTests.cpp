// The UI agent as installed, started by the launch runner for the console
// user under a temporary system root beside the agent, the test server and
// the feed: its start, its connection to the agent, a switch of the console
// away and back, and its end with the user's session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/integration/UIAgentSessionRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/UIAgentSession.h"
#include "tests/support/FileText.h"
#include "tests/support/FolderWait.h"

namespace qm::test {
namespace uiagent_run {

namespace fs = std::filesystem;

// The user a running process belongs to; none when it is gone.
std::optional<uid_t> ownerOfProcess(pid_t pid) {
    struct stat process {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &process) != 0) return std::nullopt;
    return process.st_uid;
}

class UIAgentRunTest : public UIAgentSessionRunTest {};

TEST_F(UIAgentRunTest, TheRunnerStartsTheInstalledUIAgentForTheConsoleUserWhichFollowsItsSessionToItsEnd) {
    run->startAgent();
    session->start();
    ASSERT_TRUE(session->waitForUIAgentLine("[INFO] Starting Quillmark UI Agent. Version: " QM_VERSION
                                            ", build " QM_BUILD_NUMBER));
    EXPECT_NE(fileText(session->uiAgentLog()).find("[INFO] ---------------------------------------\n"),
              std::string::npos);
    // It connects to the agent, which connects back to its listener.
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    const auto pid = session->uiAgentPid();
    ASSERT_TRUE(pid) << fileText(session->runnerLog());
    EXPECT_EQ(ownerOfProcess(*pid), UIAgentSession::kUid) << "the UI agent runs as the console user";

    // The console goes to another user's session and comes back.
    const std::string withPid = " with PID " + std::to_string(*pid) + " will ";
    session->switchTo(UIAgentSession::kOtherSession);
    ASSERT_TRUE(session->waitForUIAgentLine("[INFO] Application: Quillmark UI Agent" + withPid +
                                            "stop Communication and Update Manager because user session for "
                                            "'alex' became inactive"));
    session->switchTo(UIAgentSession::kSession);
    ASSERT_TRUE(session->waitForUIAgentLine("[INFO] Application: Quillmark UI Ageent" + withPid +
                                            "start Communication and Update Manager because user session for "
                                            "'alex' became active"));
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established", 2));

    // The user's last session ends: the runner's SIGTERM ends the UI agent with 0.
    session->endUserSession();
    ASSERT_TRUE(session->waitForRunnerText("Launch runner: com.quillmark.app.UIAgent for alex (pid " +
                                           std::to_string(*pid) + ") ended with status 0"));
}

// The other start order a machine sees: the user logged in and his UI agent
// running when the agent starts (after an installation, or the agent's
// restart). The UI agent, a standard user's process, links once the agent
// is up.
TEST_F(UIAgentRunTest, AUIAgentStartedBeforeTheAgentLinksOnceTheAgentRuns) {
    session->start();
    // No agent runs yet: the wait is on the UI agent's log alone.
    const std::string started =
        "[INFO] Starting Quillmark UI Agent. Version: " QM_VERSION ", build " QM_BUILD_NUMBER;
    ASSERT_TRUE(waitInFolder(
        session->uiAgentLog().parent_path(),
        [&] { return fileText(session->uiAgentLog()).find(started) != std::string::npos; },
        std::chrono::seconds(60)));
    run->startAgent();
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    const auto pid = session->uiAgentPid();
    ASSERT_TRUE(pid) << fileText(session->runnerLog());
    EXPECT_EQ(ownerOfProcess(*pid), UIAgentSession::kUid) << "the UI agent runs as the console user";
}

// The UI agent runs as its user, to whom the agent's executable link is
// closed: it knows the agent by the full path root started it by.
TEST_F(UIAgentRunTest, TheAgentsCheckInDataAndADenialWithARequestReachTheUIAgent) {
    // Check-ins carry an update path the UI agent logs when it takes it.
    std::string state = AgentRun::sampleStateJson();
    const auto checkin = state.find("\"checkin\"");
    ASSERT_NE(checkin, std::string::npos);
    state.insert(state.find('{', checkin) + 1, "\"updatePath\": \"noupdate\", ");
    run->server().loadState(state);

    run->startAgent();
    session->start();
    ASSERT_TRUE(session->waitForUIAgentLine("[INFO] UIAgent: Setting update path to noupdate"));
    EXPECT_EQ(run->countLogLines("Agent: Quillmark UI Agent connection lost"), 0u);

    // An execution the policies deny with a request: the user is told.
    ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating."));
    ASSERT_TRUE(waitUntilJudging());
    const auto feed = run->feed({run->sampleFiles()[3]}, 1);
    EXPECT_EQ(feed.status, 0) << feed.output;
    ASSERT_TRUE(session->waitForBanners(1));
    EXPECT_TRUE(session->bannerLines().front().starts_with(
        "Application Blocked\tTo protect you from cybersecurity threats, " + run->sampleFiles()[3].string() +
        " has been blocked from executing."))
        << session->bannerLines().front();
    EXPECT_TRUE(fs::exists(session->bannerFolder() / "banner-1.png"));
}

}  // namespace uiagent_run
}  // namespace qm::test
