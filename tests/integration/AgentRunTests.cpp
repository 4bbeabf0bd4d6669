// The agent program, the test management server and the feed program run
// together: the main road of one execution, from the policy download to the
// printed decision and the events the server receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/network-extension/NEFilterManager.h"
#include "platform/network-extension/NEFlowFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/RunRoad.h"
#include "tests/run/StopSignals.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UserCommand.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPoliciesUpdated = "Agent: Application policies finished updating.";
// How an update ends when the last save of the files never completed.
constexpr const char* kFilesRedownloaded = "Agent: Application files re-download finished.";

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

// The number of rows of a table of the agent's policy store under `root`.
int64_t storedRows(const fs::path& root, const std::string& table) {
    const fs::path store = root / "Library/Application Support/Quillmark/QuillmarkStorage.db";
    sqlite3* database = nullptr;
    int64_t rows = -1;
    if (sqlite3_open_v2(store.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string query = "SELECT COUNT(*) FROM \"" + table + "\"";
        if (sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(database);
    return rows;
}

// The error lines the README names for a good run: the health service this
// tree does not build (and, run by a user, whose job file cannot be made
// root's); run as root with a console user, the three calls the agent makes to
// the main application and the UI agent before they have linked, each dropped;
// and, run as root, this machine's programs that run from memory files, which
// cannot be opened to be hashed. Any other dropped call is a fault of the run.
bool isAGoodRunsErrorLine(const std::string& line) {
    const std::string whole[] = {
        "[ERROR] Plist Agent Installer: Cannot access plist in LaunchAgents directory: Operation not "
        "permitted",
        "[ERROR] Plist Loader: Failed to install Quillmark Health Service. No such file or directory",
        "[ERROR] Health Service Helper: Failed to start Health Service",
        "[ERROR] App Communication: Cannot send Endpoint Security Started message. Service is not "
        "initialized",
        "[ERROR] App Communication: Cannot send show debug options request. Service is not initialized",
        "[ERROR] UI Agent Communication: Cannot send application policy update finished message. Service is "
        "not initialized.",
    };
    const std::string memoryFile =
        "[ERROR] Certificate Cache: Cannot get SHA256 hash. Cannot open file '/memfd:";
    return line.find(memoryFile) != std::string::npos ||
           std::any_of(std::begin(whole), std::end(whole),
                       [&](const std::string& text) { return line.ends_with(" " + text); });
}

// Waits until the server has received a request to `endpoint`.
bool waitForRequestTo(TestServerProcess& server, const std::string& endpoint) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const auto requests = server.requests();
        if (std::any_of(requests.begin(), requests.end(),
                        [&](const RecordedRequest& request) { return request.endpoint == endpoint; }))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        try {
            server.waitForRequests(requests.size() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            deadline - std::chrono::steady_clock::now()));
        } catch (const std::exception&) {
        }
    }
}

class AgentRunTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : run.logLines()) std::cerr << line << "\n";
    }

    // Until the agent judges executions, after its first start or a restart
    // of its monitoring: the copies of `sample` stay denied by the policies
    // in force.
    bool waitUntilJudging(const std::string& sample = "denied-by-path") {
        return apprun::waitUntilJudging(run, freshFiles, 60s, {sample, std::nullopt});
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

    // Many more files, one short of a full page, as a real organisation's set.
    void addFillerFiles() {
        constexpr int64_t kFillers = 19'996;
        for (int64_t i = 0; i < kFillers; ++i) {
            Json filler = state["applicationFilesForOrg"][1];
            filler["applicationFileId"] = 1000 + i;
            filler["fullPath"] = "/Applications/Filler " + std::to_string(i) + ".app/Contents/MacOS/filler";
            state["applicationFilesForOrg"].push_back(std::move(filler));
        }
    }

    // Waits until the policy store holds `files` files and `policies`
    // policies. A commit ends with the store's shared-memory index, which no
    // file event reports; the mark of a completed save that the agent writes
    // into its settings right after the commit does.
    bool waitUntilStored(int64_t files, int64_t policies) {
        return run.waitUntil(run.root() / "Library/Preferences", [&] {
            return storedRows(run.root(), "ApplicationFileItem") == files &&
                   storedRows(run.root(), "ApplicationPolicyItem") == policies;
        });
    }

    AgentRun run;
    Json state = Json::parse(AgentRun::sampleStateJson());
    int freshFiles = 0;
};

TEST_F(AgentRunTest, SampleFilesGetTheirPoliciesVerdictsAndTheDenialsReachTheServerWithTheirPolicies) {
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    ASSERT_TRUE(waitUntilJudging());

    const auto feed = run.feed(run.sampleFiles());
    EXPECT_EQ(feed.status, 0) << feed.output;
    const auto lines = answerLines(feed.output);
    expectAnswers(lines, {"allow", "allow", "deny", "deny"}, 2);
    EXPECT_NE(feed.output.find("decisions: 8, denials: 4, p50: "), std::string::npos) << feed.output;

    // A block's line follows its answer, once the agent knows the block
    // took effect.
    const auto files = run.sampleFiles();
    for (const auto& [file, policy] :
         {std::pair{files[2], "Sample denied path"}, std::pair{files[3], "Sample denied with request"}}) {
        EXPECT_TRUE(run.waitForLogLine(blockedLine(file, policy)));
        EXPECT_EQ(run.countLogLines(blockedLine(file, policy)), 1u);
    }

    // The events reporter sends what it collected every 20 seconds.
    const auto uploads = [&] {
        std::vector<Json> events;
        for (const auto& request : run.server().requests())
            if (request.endpoint == "eventUpload")
                for (const auto& event : Json::parse(request.body)) events.push_back(event);
        return events;
    };
    // The wait's own denial, of a copy elsewhere, may come in a report
    // of its own.
    std::vector<Json> events;
    std::vector<std::pair<std::string, std::string>> denials;
    const auto sampleDenials = [&] {
        denials.clear();
        for (const auto& event : events) {
            const std::string text = event.dump();
            for (const auto& file : {files[2], files[3]})
                if (text.find(file.string()) != std::string::npos)
                    denials.emplace_back(event.at("PID").get<std::string>(), file.filename().string());
        }
        return denials.size();
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         sampleDenials() < 2 && std::chrono::steady_clock::now() < deadline;) {
        run.server().waitForRequests(run.server().requests().size() + 1, 60s);
        events = uploads();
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
    ASSERT_TRUE(waitUntilJudging());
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

TEST_F(AgentRunTest, AnAgentKilledDuringAFullPolicyDownloadEnforcesACompletePolicySetAfterItsRestart) {
    addFillerFiles();
    const auto fullFiles = static_cast<int64_t>(state["applicationFilesForOrg"].size());
    const auto fullPolicies = static_cast<int64_t>(state["applicationPolicies"].size());
    run.server().loadState(state.dump());
    // The files are held on their way, and the agent killed meanwhile.
    run.server().script(R"({"endpoint": "applicationFilesForOrg", "delayMs": 30000})");
    run.startAgent();
    ASSERT_TRUE(waitForRequestTo(run.server(), "applicationFilesForOrg"));
    run.killAgent();

    // What the kill left is all of one set or none of it.
    const int64_t files = storedRows(run.root(), "ApplicationFileItem");
    const int64_t policies = storedRows(run.root(), "ApplicationPolicyItem");
    EXPECT_TRUE((files == 0 && policies == 0) || (files == fullFiles && policies == fullPolicies))
        << files << " files, " << policies << " policies";

    const auto updates = [&] {
        return run.countLogLines(kPoliciesUpdated) + run.countLogLines(kFilesRedownloaded);
    };
    const size_t updatesBefore = updates();
    run.startAgent();
    ASSERT_TRUE(run.waitUntil(run.agentLog().parent_path(), [&] { return updates() > updatesBefore; }));
    expectAnswers(answerLines(run.feed(run.sampleFiles(), 1).output), {"allow", "allow", "deny", "deny"}, 1);
    // The files are written after the update's end is logged.
    EXPECT_TRUE(waitUntilStored(fullFiles, fullPolicies)) << storedRows(run.root(), "ApplicationFileItem");
    EXPECT_EQ(storedRows(run.root(), "ApplicationPolicyItem"), fullPolicies);
}

TEST_F(AgentRunTest, AgentKilledInsideTheStoreWriteOfItsFirstDownloadEnforcesTheWholeSetAfterItsRestart) {
    addFillerFiles();
    const auto fullFiles = static_cast<int64_t>(state["applicationFilesForOrg"].size());
    const auto fullPolicies = static_cast<int64_t>(state["applicationPolicies"].size());
    run.server().loadState(state.dump());
    run.startAgent();
    ASSERT_TRUE(waitForRequestTo(run.server(), "applicationFilesForOrg"));
    // The transaction of the whole set spills its pages into the write-ahead
    // log long before it commits: its first pages are the moment to kill.
    const fs::path wal = run.storeFolder() / "QuillmarkStorage.db-wal";
    const auto walSize = [&] {
        std::error_code ignored;
        const auto size = fs::file_size(wal, ignored);
        return ignored ? std::uintmax_t{0} : size;
    };
    const auto before = walSize();
    ASSERT_TRUE(run.waitUntil(run.storeFolder(), [&] { return walSize() >= before + (512u << 10); }));
    run.killAgent();

    const int64_t files = storedRows(run.root(), "ApplicationFileItem");
    const int64_t policies = storedRows(run.root(), "ApplicationPolicyItem");
    EXPECT_TRUE((files == 0 && policies == 0) || (files == fullFiles && policies == fullPolicies))
        << files << " files, " << policies << " policies";

    run.startAgent();
    ASSERT_TRUE(waitUntilStored(fullFiles, fullPolicies))
        << storedRows(run.root(), "ApplicationFileItem") << " files, "
        << storedRows(run.root(), "ApplicationPolicyItem") << " policies";
    // The stores are written before the restarted agent judges.
    ASSERT_TRUE(waitUntilJudging());
    expectAnswers(answerLines(run.feed(run.sampleFiles(), 1).output), {"allow", "allow", "deny", "deny"}, 1);
}

TEST_F(AgentRunTest, AVersionStoredBeforeItsSetWasLostWhenTheAgentWasKilledDuringTheIncrementalDownload) {
    checkInEverySecond();
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    ASSERT_TRUE(waitUntilJudging());
    const auto files = run.sampleFiles();
    expectAnswers(answerLines(run.feed(files, 1).output), {"allow", "allow", "deny", "deny"}, 1);

    // Version 2 turns the policy that denied by path into a permit: only a
    // policy download brings it, the files and versions alone do not.
    run.server().reset();
    run.server().script(R"({"endpoint": "applicationPolicies", "delayMs": 30000})");
    state["checkin"]["policyVersion"] = 2;
    for (auto& policy : state["applicationPolicies"])
        if (policy["policyId"] == "sample-deny-path") policy["actionId"] = "1";
    run.server().loadState(state.dump());
    ASSERT_TRUE(waitForRequestTo(run.server(), "applicationPolicies"));
    run.killAgent();

    // The restarted agent still holds version 1 and so downloads version 2.
    // Its log starts afresh, so that only its own lines count.
    fs::remove(run.agentLog());
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    // The path's denial is a permit now; the request's stays a denial.
    ASSERT_TRUE(waitUntilJudging("denied-with-request"));
    const auto after = answerLines(run.feed({files[2]}, 1).output);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].verdict, "allow");
}

// A stop signal ended the agent as a crash would: no stop line, and its
// sockets and its stores' write-ahead logs were left behind.
TEST_F(AgentRunTest, SIGTERMRunsTheAgentsStopTakesItsSocketsAwayClosesItsStoresAndExitsZero) {
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    const fs::path sockets[] = {run.root() / "var/run/xpc/com.quillmark.app.agent.xpc",
                                run.root() / "var/run/quillmark-es-feed/feed"};
    for (const auto& socket : sockets) ASSERT_TRUE(fs::is_socket(socket)) << socket;

    EXPECT_EQ(run.stopAgent(60s), 0);
    EXPECT_EQ(run.countLogLines("[INFO] Agent: Stopping Quillmark Agent..."), 1u);
    EXPECT_EQ(run.countLogLines("[INFO] Health Service Helper: Stopping Health Service..."), 1u);
    for (const auto& socket : sockets) EXPECT_FALSE(fs::exists(socket)) << socket;
    std::vector<std::string> companions;
    for (const auto& entry : fs::directory_iterator(run.storeFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal"))
            companions.push_back(name);
    }
    EXPECT_EQ(companions, std::vector<std::string>{});
    EXPECT_EQ(storedRows(run.root(), "ApplicationPolicyItem"), 4);
}

// The run's root had no "/etc/sudoers", which every system with sudo has:
// each check of the elevation components logged that it cannot be opened,
// and a successful run's log held errors the README does not name.
TEST_F(AgentRunTest, TheRunsRootHadNoSudoersSoASuccessfulRunLoggedUnnamedErrors) {
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    EXPECT_EQ(run.stopAgent(60s), 0);
    std::vector<std::string> unnamed;
    for (const auto& line : run.logLines())
        if (line.find(" [ERROR] ") != std::string::npos && !isAGoodRunsErrorLine(line))
            unnamed.push_back(line);
    EXPECT_EQ(unnamed, std::vector<std::string>{});
}

// Any line that ended in "Service is not initialized" passed for one of a
// good run's: a banner or an elevation request dropped on its way to the user,
// or the health service's handshake, would have gone unseen. Only the calls a
// root run makes before its companions link are a good run's.
TEST(GoodRunErrorLinesTest, OnlyTheDroppedCallsOfAGoodRunsStartPassAndNoOtherDroppedCall) {
    const struct {
        const char* line;
        bool good;
    } cases[] = {
        {"App Communication: Cannot send Endpoint Security Started message. Service is not initialized",
         true},
        {"App Communication: Cannot send show debug options request. Service is not initialized", true},
        {"UI Agent Communication: Cannot send application policy update finished message. Service is not "
         "initialized.",
         true},
        {"Certificate Cache: Cannot get SHA256 hash. Cannot open file '/memfd:sealed-1' to read hash with "
         "code 2",
         true},
        {"Health Service Helper: Failed to start Health Service", true},
        {"UI Agent Communication: Cannot send access blocked message. Service is not initialized.", false},
        {"UI Agent Communication: Cannot send request elevation message. Service is not initialized.", false},
        {"Health Service Communication: Cannot send handshake message. Service is not initialized.", false},
        {"App Communication: Cannot send group key required request. Service is not initialized", false},
        {"App Communication: Cannot send Endpoint Security Started message. Service is not initialized for "
         "now",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAGoodRunsErrorLine(std::string("2026-12-16 22:14:45 [ERROR] ") + c.line), c.good)
            << c.line;
}

// Every start of the agent emptied its log: what led to a restart was gone.
TEST_F(AgentRunTest, ARestartOnTheSameRootAddsToTheLogOfTheStartBefore) {
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    EXPECT_EQ(run.stopAgent(60s), 0);
    const std::string started =
        "Agent: Starting Quillmark Agent. Version: " + std::string(AgentRun::kAgentVersion) + ", build " +
        AgentRun::kAgentBuild;
    run.startAgent();
    EXPECT_TRUE(run.waitForLogLine(started, 2));
    EXPECT_EQ(run.countLogLines(kPoliciesUpdated), 1u);
}

// The running agent keeps its log's folder open. Once the folder was
// removed under it, every later line went into the removed file, counted as
// written, the log could no longer turn over and nothing said so, until the
// agent was started again.
TEST_F(AgentRunTest, TheLogFolderRemovedUnderTheRunningAgentIsMadeAgainForItsNextLines) {
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    ASSERT_TRUE(waitUntilJudging());
    const fs::path folder = run.agentLog().parent_path();
    fs::remove_all(folder);

    const auto files = run.sampleFiles();
    const auto feed = run.feed({files[2]}, 1);
    EXPECT_EQ(feed.status, 0) << feed.output;
    EXPECT_TRUE(run.waitForLogLine(blockedLine(files[2], "Sample denied path")))
        << "the line is not in a fresh log in a folder made again";
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(run.countLogLines(kPoliciesUpdated), 0u) << "the lines before the removal went with it";
}

// Run by hand, "--help" started the real agent on "/". The agent takes no
// arguments: it answers the two a person asks with and refuses the rest,
// before anything is written under its root.
TEST(AgentProgramArgumentsTest, HelpAndVersionAreAnsweredAndAnythingElseIsRefusedBeforeAnythingIsWritten) {
    AgentRun run;
    const auto installed = run.agentProgram().string();
    const test::TemporaryDirectory untouched;
    const ScopedEnvironmentVariable root("QUILLMARK_ROOT", untouched.path().string());
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {{"--help"}, 0, "usage: quillmark-agent [--help | --version]"},
        {{"-h"}, 0, "Its log: /Library/Logs/Quillmark/Quillmark-Agent.log under QUILLMARK_ROOT."},
        {{"--version"}, 0, std::string("quillmark-agent ") + AgentRun::kAgentVersion + " (build 1)\n"},
        {{"--help", "--version"}, 2, ""},
        {{"run"}, 2, ""},
        {{"--verbose"}, 2, ""},
        {{""}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        auto program = Subprocess::spawn(installed, c.arguments, Subprocess::Output::captured);
        const std::string output = program.readOutputToEnd();
        EXPECT_EQ(program.waitUntilExit(), c.status);
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
        if (c.status != 0) {
            EXPECT_EQ(output, "");
        }
    }
    // The settings table is the README's.
    auto help = Subprocess::spawn(installed, {"--help"}, Subprocess::Output::captured);
    const std::string text = help.readOutputToEnd();
    help.waitUntilExit();
    for (const char* setting : {"QUILLMARK_ROOT", "QUILLMARK_API_HOST", "QUILLMARK_CA_FILE",
                                "QUILLMARK_ES_FEED", "QUILLMARK_CONSOLE_USER", "TMPDIR", "as root"})
        EXPECT_NE(text.find(setting), std::string::npos) << setting;
    EXPECT_TRUE(fs::is_empty(untouched.path()));
}

// The run used to block its stop signals to wait for them, and the agent it
// started inherited the mask: the agent's stop went unheard until the kill.
TEST(StopSignalsTest, TheAgentOfARunThatTakesStopSignalsStillEndsOnItsStop) {
    const StopSignals stops;
    AgentRun run({false, stops.fd()});
    run.startAgent();
    // The agent takes its stop signals before it writes its first line.
    ASSERT_TRUE(run.waitForLogLine(std::string(43, '-')));
    const int status = run.stopAgent(std::chrono::seconds(30));
    EXPECT_EQ(status, 0);

    EXPECT_FALSE(run.interrupted());
    ::raise(SIGINT);
    EXPECT_TRUE(run.interrupted());
}

// `make run` failed in silence: a wrong registration key waited 120 s and
// then printed a generic line, with the 401 of every check-in only in the log.
TEST(RunRoadTest, AWrongRegistrationKeyFailsAtTheRefusedCheckInWithTheLinesOfTheLogAndKeepsTheRoot) {
    RoadOptions options;
    options.authKey = "wrong-key";
    options.feedToTerminal = false;
    std::ostringstream output;
    std::ostringstream error;
    EXPECT_EQ(runRoad(options, output, error), 1) << output.str();
    const std::string report = error.str();
    // Said at the refused check-in, not when the wait gave up.
    EXPECT_NE(report.find("qm-run: the server refused the agent's registration\n"), std::string::npos)
        << report;
    EXPECT_NE(
        report.find("[ERROR] Checkin Reporter: Error sending initial checkin. '127.0.0.1' Bad status code "
                    "received from server 401."),
        std::string::npos)
        << report;
    const std::string kept = "Kept the system root: ";
    const auto at = report.find(kept);
    ASSERT_NE(at, std::string::npos) << report;
    const fs::path root = report.substr(at + kept.size(), report.find('\n', at) - at - kept.size());
    EXPECT_TRUE(fs::exists(root / "Library/Logs/Quillmark/Quillmark-Agent.log")) << root;
    fs::remove_all(root);
}

// What a run as root with its companions reports.
constexpr const char* kCompanionRunLines[] = {
    "Health service: started by the agent through its daemon job\n",
    "UI agent: started offscreen for alex (pid ",
    "Main application: started offscreen for alex\n",
    "decisions: 8, denials: 4,",
    "Banner: Application Blocked\tTo protect you from cybersecurity threats, ",
    "Stopped the companions and the agent: no program of the run is left\n",
};

// The root a run's report names; empty when it names none.
fs::path runRootNamedIn(const std::string& report) {
    const std::string named = "System root: ";
    const auto at = report.find(named);
    if (at == std::string::npos) return {};
    return report.substr(at + named.size(), report.find('\n', at) - at - named.size());
}

// `make run` as root: the health service, the UI agent and the main
// application run beside the agent, the sample denial with a request reaches
// the user as a banner, and when the run ends no program of it is left and
// its root is gone.
TEST(RunRoadTest, AsRootTheCompanionsRunBesideTheAgentAndNothingOfTheRunIsLeft) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the companions need root: the agent takes a peer only from a program root alone can "
                        "change, and the launch runner starts the user's programs as that user";
    RoadOptions options;
    options.feedToTerminal = false;
    std::ostringstream output;
    std::ostringstream error;
    ASSERT_EQ(runRoad(options, output, error), 0) << output.str() << error.str();
    const std::string report = output.str();
    for (const char* line : kCompanionRunLines)
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    const fs::path root = runRootNamedIn(report);
    ASSERT_FALSE(root.empty()) << report;
    EXPECT_FALSE(fs::exists(root)) << root;
}

// A standard user's `make run` said in one line that the companions need
// root, not the command that runs them, and ended without the closing line a
// root run prints. Run as the user it names the command, and its last line
// says that no program of the run is left.
TEST(RunRoadTest, AStandardUsersRunNamesTheCommandForTheCompanionsAndEndsWithItsClosingLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run is started as a standard user from root";
    constexpr uid_t kStandardUser = 5555;
    // The run's programs and samples are the build's and the tree's, where they lie.
    for (const char* reached : {QM_RUN_PROGRAM, QM_INSTALL_BUNDLE_SCRIPT})
        if (!userMayAccess(kStandardUser, reached, R_OK))
            GTEST_SKIP() << "the user cannot reach " << reached
                         << ": the tree lies under a folder other users may not enter";
    const TemporaryDirectory folder;
    ASSERT_EQ(::chown(folder.path().c_str(), kStandardUser, kStandardUser), 0);
    const ScopedEnvironmentVariable temporary("TMPDIR", folder.path().string());
    const auto ran = runAsUser(kStandardUser, QM_RUN_PROGRAM);
    ASSERT_EQ(ran.status, 0) << ran.failure << "\n" << ran.output;
    for (const std::string& line :
         {std::string("Companions not started (health service, UI agent, main application): it needs root: "),
          ". Run as root to start them too: " + std::string(kRootRunCommand) + "\n",
          std::string("decisions: 8, denials: 4,")})
        EXPECT_NE(ran.output.find(line), std::string::npos) << line << "\n" << ran.output;
    EXPECT_TRUE(ran.output.ends_with("\nStopped the agent: no program of the run is left\n")) << ran.output;
    EXPECT_EQ(ran.output.find("companions and the agent"), std::string::npos) << ran.output;
    // The run's root went with it.
    EXPECT_TRUE(fs::is_empty(folder.path())) << folder.path();
}

// Started by root under umask 0, the run once made the root's folders
// writable by every user, and the installation refused the root: the run
// lays out its root, and the programs make their logs, as under any umask.
TEST(RunRoadTest, AsRootUnderUmaskZeroTheRunLaysOutItsRootClosedToOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "the companions need root";
    RoadOptions options;
    options.feedToTerminal = false;
    options.keepRoot = true;
    std::ostringstream output;
    std::ostringstream error;
    const mode_t previous = ::umask(0);
    const int status = runRoad(options, output, error);
    ::umask(previous);
    const std::string report = output.str();
    const fs::path root = runRootNamedIn(report + error.str());
    ASSERT_FALSE(root.empty()) << report << error.str();
    const struct KeptRoot {
        fs::path path;
        ~KeptRoot() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } kept{root};
    EXPECT_EQ(status, 0) << report << error.str();
    for (const char* line : kCompanionRunLines)
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    const struct {
        const char* path;
        unsigned mode;
    } laidOut[] = {
        {"Applications", 0755},
        {"Library", 0755},
        {"Library/Logs", 0755},
        {"Library/Logs/Quillmark", 0755},
        {"Library/Logs/Quillmark/Quillmark-Agent.log", 0644},
        {"Library/Logs/Quillmark/Quillmark-HealthService.log", 0644},
        {"Library/Logs/Quillmark/launch-runner.log", 0644},
        {"home/alex/Library/Logs/Quillmark", 0755},
        {"home/alex/Library/Logs/Quillmark/Quillmark-UIAgent.log", 0644},
    };
    for (const auto& each : laidOut) {
        struct stat status {};
        ASSERT_EQ(::lstat((root / each.path).c_str(), &status), 0) << each.path;
        EXPECT_EQ(status.st_mode & 07777, each.mode) << each.path;
    }
    // The programs' own folders, made by root's services with their umask:
    // under umask 0 these once came out 0777 and any user could replace the
    // authorization database, a keychain or a service's socket.
    std::vector<fs::path> ownFolders = {root / "var/db",
                                        root / "Library/Keychains",
                                        root / "Library/Preferences",
                                        root / "Library/Application Support",
                                        root / "var/run/xpc",
                                        root / "run/user"};
    std::error_code ignored;
    // A service's socket is open to every user by design (the peer's uid
    // decides); a service's folder is not.
    for (const auto& service : fs::directory_iterator(root / "var/run/xpc", ignored))
        if (service.is_directory() && !service.is_symlink()) ownFolders.push_back(service.path());
    for (const fs::path& folder : ownFolders) {
        struct stat status {};
        ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0U)
            << folder << " " << std::oct << (status.st_mode & 07777);
    }
}

TEST(RunRoadTest, ATemporaryFolderThatIsMissingOrTooLongForTheSocketsIsNamedBeforeAnythingStarts) {
    const test::TemporaryDirectory folder;
    const fs::path deep = folder.path() / std::string(100, 'd');
    fs::create_directories(deep);
    const std::pair<std::string, std::string> cases[] = {
        {(folder.path() / "missing").string(), "which is not a folder: set TMPDIR to an existing folder"},
        {deep.string(), "(TMPDIR) is too long: the agent's sockets"},
    };
    for (const auto& [tmpdir, cause] : cases) {
        const ScopedEnvironmentVariable setting("TMPDIR", tmpdir);
        RoadOptions options;
        options.feedToTerminal = false;
        std::ostringstream output;
        std::ostringstream error;
        EXPECT_EQ(runRoad(options, output, error), 1);
        EXPECT_NE(error.str().find(cause), std::string::npos) << error.str();
        EXPECT_NE(error.str().find(tmpdir), std::string::npos) << error.str();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 0);
}

TEST(RunRoadTest, ArgumentsTakeFilesToAskAboutAndRefuseWhatTheyDoNotKnow) {
    const test::TemporaryDirectory folder;
    const std::string file = folder / "tool";
    std::ofstream(file) << "#!/bin/sh\n";
    std::ostringstream error;
    const auto parse = [&](std::vector<const char*> arguments) {
        arguments.insert(arguments.begin(), "qm-run");
        return parseRoadArguments(static_cast<int>(arguments.size()), arguments.data(), error);
    };
    const auto taken = parse({"--keep-running", "--exec", file.c_str(), file.c_str(), "--keep-root"});
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->keepRunning);
    EXPECT_TRUE(taken->keepRoot);
    EXPECT_EQ(taken->files, (std::vector<std::string>{file, file}));
    for (const auto& refused : std::vector<std::vector<const char*>>{
             {"--exec"}, {"--exec", "/no/such/file"}, {"--fast"}, {file.c_str()}}) {
        error.str("");
        EXPECT_FALSE(parse(refused)) << refused.front();
        EXPECT_NE(error.str().find("usage: qm-run"), std::string::npos) << error.str();
    }
}

// At every start of the machine after the one whose application enabled the
// network filter, the filter configuration is already enabled when the agent
// starts, and the application at login finds nothing to change. The filter's
// stand-in took an enabled configuration found at the agent's start as it was
// and never started the agent's filter: no flow was judged after a restart.
TEST_F(AgentRunTest, AnAgentStartedWithTheFilterConfigurationEnabledJudgesFlows) {
    // Saved as the system keeps it, before anything of this start runs.
    ASSERT_EQ(
        NEFilterManager::writeStoredRecord({NEFilterProviderConfiguration{true, false}, "Quillmark", true}),
        std::nullopt);

    const ScopedEnvironmentVariable flowFeed(ne::FlowFeedDriver::kSettingName, "on");
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Network Extension Manager: Starting network filter..."));
    // The filter's first look at the configuration does not wait for the
    // agent's start: the feed may open after the filter started.
    const fs::path runFolder = run.root() / "var/run";
    fs::create_directories(runFolder);
    ASSERT_TRUE(run.waitUntil(runFolder, [] { return fs::is_socket(ne::FlowFeedDriver::socketPath()); }));
    FeedSocketClient feed(ne::FlowFeedDriver::socketPath());
    // No policy confines the asking program: the agent's filter lets its flow go.
    EXPECT_EQ(feed.ask("flow outbound 10.0.0.1 443"), "allow");
}

}  // namespace
}  // namespace qm::test
