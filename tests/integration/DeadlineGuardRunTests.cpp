// The agent, the test server, the feed and a standard user's UI agent: a
// launch by the user that comes in with less time left than the agent's
// deadline guard keeps is allowed by the guard before the agent has decided.
// The agent's late block did not take effect, and nothing it records of the
// launch says otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "tests/integration/UIAgentSessionRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/UIAgentSession.h"

namespace qm::test {
namespace deadline_guard_run {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class DeadlineGuardRunTest : public UIAgentSessionRunTest {
  protected:
    // The events the server was sent about `path` so far.
    std::vector<Json> uploadedEventsOf(const fs::path& path) {
        std::vector<Json> events;
        for (const auto& request : run->server().requests()) {
            if (request.endpoint != "eventUpload") continue;
            for (const auto& event : Json::parse(request.body))
                if (event.dump().find(path.string()) != std::string::npos) events.push_back(event);
        }
        return events;
    }
};

TEST_F(DeadlineGuardRunTest,
       ALaunchTheDeadlineGuardAllowedIsRecordedAsAllowedAtTheDeadlineAndShownAsNoBlock) {
    run->startAgent();
    session->start();
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating."));
    ASSERT_TRUE(waitUntilJudging());

    // The policies deny it with a request: in time, the user would be told.
    const fs::path file = run->sampleFiles()[3];
    const std::string user = std::to_string(UIAgentSession::kUid);
    FeedSocketClient feed(es::FeedDriver::socketPath());
    ASSERT_TRUE(feed.connected());
    // Half a second left when it comes: the guard, which answers a second
    // before the deadline, allows it before the agent has decided.
    const std::string late = feed.ask("exec-within 500 " + user + " " + file.string());
    EXPECT_TRUE(late.starts_with("allow fresh ")) << late;
    ASSERT_TRUE(run->waitForLogLine("Application Control: Process " + file.string() +
                                    " has been allowed at the deadline, the decision to block it came too "
                                    "late. Policy name: Sample denied with request."));
    EXPECT_EQ(run->countLogLines("Endpoint Security Events Client: Event exec wasn't responded before "
                                 "deadline. Default response was Allow."),
              1u);
    EXPECT_EQ(run->countLogLines("Application Control: Process " + file.string() +
                                 " has been blocked from execution. Policy name: Sample denied with request. "
                                 "Is monitor mode enabled: false"),
              0u);

    // The next launch comes in time: the agent's block entry denies it, and
    // that block is the one the user is told of.
    const std::string inTime = feed.ask("exec " + user + " " + file.string());
    EXPECT_TRUE(inTime.starts_with("deny fresh ")) << inTime;
    ASSERT_TRUE(session->waitForBanners(1));

    // The server hears of the launch that ran, as a permit by its policy;
    // the blocked one after it is a repeat, which is never reported. The
    // late launch's report follows whatever it sent the user, so by now a
    // banner for it would have been shown before the block's.
    std::vector<Json> events;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         events.empty() && std::chrono::steady_clock::now() < deadline;) {
        run->server().waitForRequests(run->server().requests().size() + 1, 60s);
        events = uploadedEventsOf(file);
    }
    ASSERT_EQ(events.size(), 1u) << Json(events).dump();
    EXPECT_EQ(events[0].at("AID"), 1) << events[0].dump();
    EXPECT_EQ(events[0].at("PN"), "Sample denied with request") << events[0].dump();
    EXPECT_EQ(events[0].at("U"), UIAgentSession::kUser) << events[0].dump();

    const auto banners = session->bannerLines();
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_TRUE(banners[0].starts_with("Application Blocked\tTo protect you from cybersecurity threats, " +
                                       file.string() + " has been blocked from executing."))
        << banners[0];
}

}  // namespace deadline_guard_run
}  // namespace qm::test
