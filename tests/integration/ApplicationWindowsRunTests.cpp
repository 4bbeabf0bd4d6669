#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/Subprocess.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

namespace windowsrun {

constexpr const char* kPoliciesUpdated = "Agent: Application policies finished updating.";

bool blockedFromExecution(const AgentRun& run, const fs::path& file) {
    const std::string blocked =
        "Application Control: Process " + file.string() + " has been blocked from execution.";
    for (const auto& line : run.logLines())
        if (line.find(blocked) != std::string::npos) return true;
    return false;
}

}  // namespace windowsrun

class ApplicationWindowsRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
        ASSERT_TRUE(apprun::installApplication(run));
        ASSERT_TRUE(apprun::activateCarriedExtension(run));
        apprun::placeDriver(run);
        user.emplace(run);
        // An administrator at the console: a standard user's windows show
        // the items and records of his own executions, matched by his name,
        // and the feed executes the programs here as this process's user,
        // not as him.
        std::ofstream(run.root() / "etc/group", std::ios::app) << "admin:x:80:" << user->name() << "\n";
    }

    std::string applicationLog() const { return apprun::readText(user->logFile("Quillmark-App.log")); }

    AgentRun run;
    std::optional<StandardUser> user;
};

// The realtime audit with the real agent: the user opens the window from the
// menu and presses Start; while programs run, the agent's batches reach the
// window about once a second; closing the window stops the agent's reporter.
TEST_F(ApplicationWindowsRunTest, StartFillsTheAuditWindowFromTheAgentsFeedAndClosingStopsTheReporter) {
    const apprun::ApplicationEnvironment environment(run, *user, "audit");
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(windowsrun::kPoliciesUpdated));
    auto application = apprun::startApplication(*user);
    const bool started = apprun::waitForChange(
        environment.recordFolder(), [&] { return environment.first("audit-started").has_value(); });
    bool reporting = started && run.waitForLogLine("Realtime Unified Audit Reporter: Started.");

    // Programs keep running until the window has had its batches: each a
    // program the agent has not judged before (a judged one is answered from
    // its caches and reported no more).
    std::atomic<bool> closed{false};
    std::thread programs([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        const std::string tool = apprun::readText(run.sampleFiles()[1]);
        for (int fresh = 0; reporting && !closed && std::chrono::steady_clock::now() < deadline; ++fresh) {
            const fs::path program =
                run.root() / "quillmark-samples" / ("fresh-tool-" + std::to_string(fresh));
            std::ofstream(program, std::ios::binary) << tool << "# " << fresh << "\n";
            fs::permissions(program, fs::perms(0755));
            run.feed({program}, 1);
        }
    });
    const bool batched = reporting && apprun::waitForChange(
                                          environment.recordFolder(),
                                          [&] { return environment.first("audit-closed").has_value(); },
                                          std::chrono::seconds(90));
    closed = true;
    programs.join();
    const bool stopped = batched && run.waitForLogLine("Realtime Unified Audit Reporter: Stopped.");
    ::kill(application.pid(), SIGTERM);
    EXPECT_EQ(application.waitUntilExit(), 0);
    if (!started || !reporting || !batched || !stopped) run.keepRoot();
    ASSERT_TRUE(started) << apprun::readText(environment.recordFile()) << applicationLog();
    ASSERT_TRUE(reporting) << ::testing::PrintToString(run.lastErrorLines());
    ASSERT_TRUE(batched) << apprun::readText(environment.recordFile());
    EXPECT_TRUE(stopped) << ::testing::PrintToString(run.lastErrorLines());

    // The agent sends every second, an empty batch when nothing ran; the
    // window was closed after its third batch with rows.
    const auto batches = environment.entriesOf("audit-batch");
    size_t withRows = 0;
    std::vector<double> intervals;
    for (size_t batch = 0; batch < batches.size(); ++batch) {
        if (std::stoi(batches[batch].detail) > 0) ++withRows;
        if (batch > 0)
            intervals.push_back(static_cast<double>(batches[batch].time - batches[batch - 1].time) / 1e6);
    }
    EXPECT_EQ(withRows, 3u);
    apprun::printLatencies("interval between the agent's audit batches", intervals);
}

// The blocked items with the real agent: after the agent blocked the sample
// programs, the window opened from the menu lists them, "View" is offered on
// the row that may be requested, and pressing it reaches the UI agent (a test
// peer linked in its place) with that row's record.
TEST_F(ApplicationWindowsRunTest, TheBlockedItemsWindowListsTheAgentsBlockedItemsAndViewReachesTheUIAgent) {
    const apprun::ApplicationEnvironment environment(run, *user, "blocked");
    // The test peer in the UI agent's place, which the user runs.
    const fs::path uiAgent = run.root() / fs::path(installed::uiAgentExecutable).relative_path();
    fs::copy_file(QM_AGENT_TEST_PEER, uiAgent, fs::copy_options::overwrite_existing);
    fs::permissions(uiAgent, fs::perms(0755));
    const fs::path calls = environment.recordFolder() / "ui-agent-calls.txt";

    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(windowsrun::kPoliciesUpdated));
    const auto samples = run.sampleFiles();
    const fs::path deniedByPath = samples[2];
    const fs::path deniedWithRequest = samples[3];
    // The samples themselves, asked again until the agent denies both: the
    // first ask may come before it judges, and a fresh denial of the usual
    // wait would be one more blocked item.
    ASSERT_TRUE(run.waitUntil(run.agentLog().parent_path(), [&] {
        const std::string answers = run.feed(samples, 1).output;
        std::size_t denials = 0;
        for (auto at = answers.find("\tdeny\t"); at != std::string::npos;
             at = answers.find("\tdeny\t", at + 1))
            ++denials;
        return denials == 2;
    }));
    ASSERT_TRUE(run.waitUntil(run.agentLog().parent_path(), [&] {
        return windowsrun::blockedFromExecution(run, deniedByPath) &&
               windowsrun::blockedFromExecution(run, deniedWithRequest);
    })) << ::testing::PrintToString(run.lastErrorLines());

    auto peer =
        user->start(std::string(installed::uiAgentExecutable), {"link-ui-agent", calls.string()}, {}, true);
    ASSERT_TRUE(run.waitForLogLine("Agent: Quillmark UI Agent connection established"));
    auto application = apprun::startApplication(*user);
    const bool pressed = apprun::waitForChange(environment.recordFolder(),
                                               [&] { return environment.first("view-pressed").has_value(); });
    const std::string requestCall = "called showRequestAccessWindowWithBlockedData:withReply:";
    const bool reached = pressed && apprun::waitForChange(environment.recordFolder(), [&] {
                             return apprun::readText(calls).find(requestCall) != std::string::npos;
                         });
    ::kill(application.pid(), SIGTERM);
    EXPECT_EQ(application.waitUntilExit(), 0);
    ::kill(peer.pid(), SIGTERM);
    peer.waitUntilExit();
    if (!pressed || !reached) run.keepRoot();
    ASSERT_TRUE(pressed) << apprun::readText(environment.recordFile()) << applicationLog();
    ASSERT_TRUE(reached) << apprun::readText(calls);

    // Both blocked samples are listed; only the one denied with a request offers "View".
    const auto listed = environment.first("blocked-listed");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->detail, "2 1");
    std::string forwarded;
    for (std::istringstream lines(apprun::readText(calls)); std::getline(lines, forwarded);)
        if (forwarded.starts_with(requestCall)) break;
    EXPECT_NE(forwarded.find(deniedWithRequest.filename().string()), std::string::npos) << forwarded;
    EXPECT_EQ(forwarded.find(deniedByPath.filename().string()), std::string::npos) << forwarded;
}

}  // namespace
}  // namespace qm::test
