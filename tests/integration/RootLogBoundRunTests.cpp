// A user's flood of the running agent's protocols, as a user without an
// account meets the installed programs: each refusal used to be a line of
// root's log, megabytes in seconds. Each user now has a few lines a window
// and a summary that counts the rest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {
namespace root_log_bound_run {

namespace fs = std::filesystem;
using apprun::UserProgram;

constexpr uid_t kNoAccount = 5555;
constexpr int kFloodRequests = 150;
// A user's share of refusal lines in one window of the agent's.
constexpr std::size_t kLinesPerWindow = 20;

class RootLogBoundRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP()
                << "the programs are installed root's and run by a user without an account: needs root";
        run.emplace();
        ASSERT_TRUE(apprun::installApplication(*run));
        fs::permissions(run->root(), fs::perms(0755));
        std::ofstream(run->root() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
        preload = apprun::userReadablePreload(*run);
    }
    void TearDown() override {
        if (HasFailure() && run) apprun::keepFailedRun(*run);
    }

    fs::path installed(std::string_view systemTermsPath) const {
        return run->root() / fs::path(systemTermsPath).relative_path();
    }

    // The refusal lines of the user's and the left-out refusals the
    // summaries count.
    std::pair<std::size_t, long> refusalsLogged() const {
        const std::string user = " (user " + std::to_string(kNoAccount) + ")";
        const std::string summary =
            " more refusals from uid " + std::to_string(kNoAccount) + " in the last 10 s";
        const std::string prefix = "[ERROR] Communication: ";
        std::size_t written = 0;
        long summed = 0;
        for (const auto& line : run->logLines()) {
            // A connection past the user's bound of open ones is dropped
            // rather than refused; either is a line of his share.
            if ((line.find("Refused") != std::string::npos || line.find("Dropped") != std::string::npos) &&
                line.find(user) != std::string::npos)
                ++written;
            const auto at = line.find(prefix);
            if (at != std::string::npos && line.ends_with(summary))
                summed += std::stol(line.substr(at + prefix.size()));
        }
        return {written, summed};
    }
    std::size_t summaryLines() const {
        return run->countLogLines(" more refusals from uid " + std::to_string(kNoAccount) +
                                  " in the last 10 s");
    }

    std::optional<AgentRun> run;
    fs::path preload;
};

TEST_F(RootLogBoundRunTest, AUsersFloodOfTheAgentsProtocolsLeavesAFewRefusalLinesAndASummaryOfTheRest) {
    run->startAgent();
    ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating."));

    // The health service's file run by the user, linking as the service again
    // and again; and the application run by him, asking again and again to
    // stop the agent.
    UserProgram fakeService(kNoAccount, installed(installed::healthService), preload,
                            {"flood", "healthService", std::to_string(kFloodRequests)});
    UserProgram application(kNoAccount, installed(installed::applicationExecutable), preload,
                            {"flood", "appStop", std::to_string(kFloodRequests)});
    // Every request is turned away: refused, or its connection dropped
    // ("error 0") when the user holds too many open.
    const auto turnedAway = [](UserProgram& program, const std::string& refusal) {
        int count = 0;
        for (const auto& line : program.finish()) {
            const auto space = line.find_last_of(' ');
            const std::string outcome = line.substr(0, space);
            EXPECT_TRUE(outcome == refusal || outcome == "error 0") << line;
            count += std::stoi(line.substr(space + 1));
        }
        return count;
    };
    EXPECT_EQ(turnedAway(fakeService, "refused"), kFloodRequests);
    EXPECT_EQ(turnedAway(application, "reply false"), kFloodRequests);

    // The summary comes when the user's window ends, without another request,
    // and together with the lines written it counts every refusal.
    EXPECT_TRUE(run->waitUntil(run->agentLog().parent_path(),
                               [&] {
                                   const auto [written, summed] = refusalsLogged();
                                   return static_cast<long>(written) + summed >= 2 * kFloodRequests;
                               }))
        << "lines " << refusalsLogged().first << ", summed up " << refusalsLogged().second;
    const auto [written, summed] = refusalsLogged();
    EXPECT_GE(summaryLines(), 1u);
    EXPECT_LE(written, kLinesPerWindow * (summaryLines() + 1));
    EXPECT_GE(summed, kFloodRequests);
    EXPECT_LT(fs::file_size(run->agentLog()), std::uintmax_t{1} << 20);
}

// Requests a standard user's application or UI agent may send, carried out
// or refused, once each wrote a line of root's log: a few of them turned the
// agent's log over within a minute and every earlier line was gone. Flooded
// one after another by one process of the user, they now leave a few lines
// of his a window and summaries, and the agent's first lines where they were.
TEST_F(RootLogBoundRunTest, AUsersFloodOfEveryRequestKindLeavesTheAgentsLogWithinHisShare) {
    run->startAgent();
    const std::string firstLine = "Agent: Application policies finished updating.";
    ASSERT_TRUE(run->waitForLogLine(firstLine));
    const auto before = fs::file_size(run->agentLog());
    constexpr int kEach = 150;
    const struct Flood {
        const char* peer;
        std::string_view program;
        std::vector<std::pair<std::string, std::string>> requests;
    } floods[] = {
        {"app",
         installed::applicationExecutable,
         {{"installComponentsWithReply:", "[]"},
          {"resetBlockedItemsHistoryWithReply:", "[]"},
          {"uninstallFailedWithReply:", "[]"},
          {"stopForUninstall:withReply:", "[false]"},
          {"rapidCheckinWithReply:", "[]"},
          {"startRealtimeUnifiedAuditWithReply:", "[]"}}},
        {"uiAgent",
         installed::uiAgentExecutable,
         {{"doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:",
           R"(["/tmp/tool", "root", 1, 1, "/bin/sh"])"},
          {"removeDoNotShowForFileWithFilePath:withReply:", R"(["/tmp/tool"])"}}},
    };
    for (const auto& flood : floods) {
        std::vector<std::string> words{"ask", flood.peer};
        for (const auto& [selector, arguments] : flood.requests)
            for (int i = 0; i < kEach; ++i) {
                words.push_back(selector);
                words.push_back(arguments);
            }
        UserProgram program(kNoAccount, installed(flood.program), preload, words);
        const auto lines = program.finish();
        ASSERT_FALSE(lines.empty()) << flood.peer;
        EXPECT_EQ(lines.back(), "done") << flood.peer;
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                      lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find(" reply [") != std::string::npos; })),
                  flood.requests.size() * kEach)
            << flood.peer << ": every request is answered";
    }
    // Each request once added a line: well over a thousand of them. The
    // user's share is forty lines a window and the summaries.
    EXPECT_LT(fs::file_size(run->agentLog()) - before, std::uintmax_t{48} << 10);
    EXPECT_FALSE(fs::exists(run->agentLog().string() + ".1"));
    EXPECT_GE(run->countLogLines(firstLine), 1u);
}

}  // namespace root_log_bound_run
}  // namespace qm::test
