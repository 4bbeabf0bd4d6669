// The agent program, the test management server and the feed program run
// together: the main road of one execution, from the policy download to the
// printed decision and the events the server receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/run/AgentRun.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPoliciesUpdated = "Agent: Application policies finished updating.";

struct FeedLine {
    std::string path;
    std::string user;
    std::string verdict;
    std::string cached;
};

// The answer lines of the feed's output, the summary line left out.
std::vector<FeedLine> answerLines(const std::string& output) {
    std::vector<FeedLine> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
        if (fields.size() == 5) lines.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return lines;
}

std::string blockedLine(const fs::path& file, const std::string& policy) {
    return "Application Control: Process " + file.string() +
           " has been blocked from execution. Policy name: " + policy + ". Is monitor mode enabled: false";
}

class AgentRunTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : run.logLines()) std::cerr << line << "\n";
    }

    // The sample state with check-ins a second apart, so that a raised
    // version reaches the agent at once.
    void checkInEverySecond() {
        state["checkin"]["policyRefreshIntervalSeconds"] = 1;
        run.server().loadState(state.dump());
    }

    void expectAnswers(const std::vector<FeedLine>& lines, const std::vector<std::string>& verdicts,
                       int passes) {
        const auto files = run.sampleFiles();
        ASSERT_EQ(lines.size(), files.size() * passes);
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i].path);
            EXPECT_EQ(lines[i].path, files[i % files.size()].string());
            EXPECT_EQ(lines[i].verdict, verdicts[i % files.size()]);
            // Application control's allows are decided again at every start;
            // its denials are cached from the second start on.
            const bool cached = i >= files.size() && lines[i].verdict == "deny";
            EXPECT_EQ(lines[i].cached, cached ? "cached" : "not cached");
        }
    }

    AgentRun run;
    Json state = Json::parse(AgentRun::sampleStateJson());
};

TEST_F(AgentRunTest, SampleFilesGetTheirPoliciesVerdictsAndTheDenialsReachTheServerWithTheirPolicies) {
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));

    const auto feed = run.feed(run.sampleFiles());
    EXPECT_EQ(feed.status, 0) << feed.output;
    const auto lines = answerLines(feed.output);
    expectAnswers(lines, {"allow", "allow", "deny", "deny"}, 2);
    EXPECT_NE(feed.output.find("decisions: 8, denials: 4, p50: "), std::string::npos) << feed.output;

    const auto files = run.sampleFiles();
    EXPECT_EQ(run.countLogLines(blockedLine(files[2], "Sample denied path")), 1u);
    EXPECT_EQ(run.countLogLines(blockedLine(files[3], "Sample denied with request")), 1u);

    // The events reporter sends what it collected every 20 seconds.
    const auto uploads = [&] {
        std::vector<Json> events;
        for (const auto& request : run.server().requests())
            if (request.endpoint == "eventUpload")
                for (const auto& event : Json::parse(request.body)) events.push_back(event);
        return events;
    };
    std::vector<Json> events;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         events.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
        run.server().waitForRequests(run.server().requests().size() + 1, 60s);
        events = uploads();
    }
    std::vector<std::pair<std::string, std::string>> denials;
    for (const auto& event : events) {
        const std::string text = event.dump();
        for (const auto& file : {files[2], files[3]})
            if (text.find(file.string()) != std::string::npos)
                denials.emplace_back(event.at("PID").get<std::string>(), file.filename().string());
    }
    std::sort(denials.begin(), denials.end());
    EXPECT_EQ(denials,
              (std::vector<std::pair<std::string, std::string>>{
                  {"sample-deny-path", "denied-by-path"}, {"sample-deny-request", "denied-with-request"}}))
        << Json(events).dump();
}

TEST_F(AgentRunTest, ARaisedPolicyVersionWithoutTheDenialIsDownloadedIncrementallyAndThenAllows) {
    checkInEverySecond();
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    const auto files = run.sampleFiles();
    expectAnswers(answerLines(run.feed(files, 1).output), {"allow", "allow", "deny", "deny"}, 1);

    // Version 2 removes the file entry that denied by path.
    state["checkin"]["policyVersion"] = 2;
    state["applicationFilesForOrg"] = Json::array({{{"applicationFileId", 104},
                                                    {"fullPath", ""},
                                                    {"hash", ""},
                                                    {"cert", ""},
                                                    {"processPath", ""},
                                                    {"applicationId", "sample-denied-path-app"},
                                                    {"installedBy", ""},
                                                    {"minSize", -1},
                                                    {"maxSize", -1},
                                                    {"transactionType", 2},
                                                    {"relatedAppFileId", 102}}});
    run.server().loadState(state.dump());
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated, 2));

    // An incremental download asks only for what came after the files held.
    std::vector<std::string> cursors;
    for (const auto& request : run.server().requests())
        if (request.endpoint == "applicationFilesForOrg")
            cursors.push_back(request.header("ApplicationFileVer").value_or(""));
    ASSERT_EQ(cursors.size(), 2u);
    EXPECT_EQ(cursors[0], "0");
    EXPECT_EQ(cursors[1], "103");

    const auto after = answerLines(run.feed({files[2]}, 1).output);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].verdict, "allow");
    EXPECT_EQ(after[0].cached, "not cached");
}

}  // namespace
}  // namespace qm::test
