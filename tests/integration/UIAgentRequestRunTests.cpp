// The UI agent as its user meets it, installed and started by the launch
// runner beside the agent and the test server, with a person at its screen
// (the user driver the run loads into it): denials with a request shown as
// banners, Request Access and Send, the approval that follows at the next
// policy update, and a maintenance mode the user ends. The run also measures
// what the user waits for: a denial to its banner, Send to the request at
// the server (printed, never gated).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/UIAgentSessionRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/UIAgentSession.h"
#include "tests/support/FileText.h"

namespace qm::test {
namespace uiagent_request_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr const char* kPoliciesUpdated = "Agent: Application policies finished updating.";
constexpr const char* kBlocked = "Application Blocked";
constexpr const char* kApproved = "Application Approved";
constexpr const char* kRequestAccessWindow = "requestAccessWindow";
// The user's waits and what they should stay under.
constexpr double kDenialToBannerGoalMs = 100;
constexpr double kSendToRequestGoalMs = 200;

// The rows of the agent's do-not-show list for `path`; -1 when the store
// cannot be read.
int64_t doNotShowRows(const fs::path& root, const std::string& path) {
    const fs::path store = root / "Library/Application Support/Quillmark/QuillmarkStorage.db";
    sqlite3* database = nullptr;
    int64_t rows = -1;
    if (sqlite3_open_v2(store.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database, "SELECT COUNT(*) FROM \"DoNotShowItem\" WHERE \"path\" = ?", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(database);
    return rows;
}

// A time as the server writes it, in UTC.
std::string serverTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

// Nearest rank: the smallest figure at least `percent` of them stay under.
double percentile(std::vector<double> figures, double percent) {
    if (figures.empty()) return 0;
    std::sort(figures.begin(), figures.end());
    const auto rank = static_cast<size_t>(std::ceil(percent / 100.0 * static_cast<double>(figures.size())));
    return figures[std::clamp<size_t>(rank, 1, figures.size()) - 1];
}

void report(const std::string& what, const std::vector<double>& figures, double goal) {
    std::ostringstream line;
    line.precision(1);
    line << std::fixed << "UI agent measure: " << what << " over " << figures.size() << " runs: p50 "
         << percentile(figures, 50) << " ms, p99 " << percentile(figures, 99) << " ms (goal p99 under "
         << goal << " ms)";
    std::cout << line.str() << std::endl;
    ::testing::Test::RecordProperty(what, line.str());
}

std::vector<RecordedRequest> requestsTo(TestServerProcess& server, const std::string& endpoint) {
    std::vector<RecordedRequest> found;
    for (auto& request : server.requests())
        if (request.endpoint == endpoint) found.push_back(std::move(request));
    return found;
}

class UIAgentRequestRunTest : public UIAgentSessionRunTest {
  protected:
    // Asks again and again: neither tells anyone of a change. The server
    // keeps its list to itself, and the store's last step of a write (the
    // index of its write-ahead log, through a shared mapping) reaches no
    // watcher of its folder. The measures take the server's own time of
    // arrival, not this loop's.
    static bool pollUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool waitForRequests(const std::string& endpoint, size_t count) {
        return pollUntil([&] { return requestsTo(run->server(), endpoint).size() >= count; });
    }
    bool waitForDoNotShowRows(const std::string& path, int64_t rows) {
        return pollUntil([&] { return doNotShowRows(run->root(), path) == rows; });
    }
    // Asks the agent once about an execution of `file` through the feed;
    // when the answer is a denial, the instant it reached the feed.
    std::optional<std::chrono::system_clock::time_point> answeredDenial(const fs::path& file) {
        auto feed = Subprocess::spawn(AgentRun::feedProgram().string(),
                                      {"--passes", "1", "--answered-at", file.string()},
                                      Subprocess::Output::captured);
        const std::string output = feed.readOutputToEnd();
        if (feed.waitUntilExit() != 0) return std::nullopt;
        std::vector<std::string> fields;
        std::istringstream columns(output.substr(0, output.find('\n')));
        for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
        if (fields.size() != 6 || fields[2] != "deny") return std::nullopt;
        try {
            return std::chrono::system_clock::time_point(std::chrono::microseconds(std::stoll(fields[5])));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

// Each denial is of another copy of the file the policies deny with a
// request (they match it by its hash), so that none is answered from the
// agent's cache and each gets a banner of its own.
TEST_F(UIAgentRequestRunTest, ARequestSentFromABlockedBannerIsRecordedThenApprovedAndAMaintenanceModeEnded) {
    Json state = Json::parse(AgentRun::sampleStateJson());
    state["checkin"]["policyRefreshIntervalSeconds"] = 1;
    run->server().loadState(state.dump());
    run->startAgent();
    session->driveAsUser();
    session->start();
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    ASSERT_TRUE(run->waitForLogLine(kPoliciesUpdated));
    ASSERT_TRUE(waitUntilJudging());

    // Denials, each to its banner, one after another as a user meets them:
    // from the instant the agent's answer reached the feed to the instant
    // the banner was shown, both on the system clock (the feed's record and
    // the user driver's). Enough of them for a 99th percentile.
    constexpr int kDenials = 100;
    const fs::path requested = run->sampleFiles()[3];
    std::vector<double> denialToBanner;
    for (int denial = 1; denial <= kDenials; ++denial) {
        SCOPED_TRACE("denial " + std::to_string(denial));
        const fs::path copy = requested.parent_path() / ("requested-copy-" + std::to_string(denial));
        fs::copy_file(requested, copy, fs::copy_options::overwrite_existing);
        const auto answered = answeredDenial(copy);
        ASSERT_TRUE(answered) << "no denial answered for " << copy;
        ASSERT_TRUE(session->waitForShown(kBlocked, static_cast<size_t>(denial)))
            << session->windowsOnScreen();
        const auto shown = session->shownWindows();
        const auto banner = std::find_if(shown.rbegin(), shown.rend(),
                                         [](const auto& window) { return window.title == kBlocked; });
        denialToBanner.push_back(Milliseconds(banner->at - *answered).count());
    }
    report("the agent's denial with a request to its banner on screen", denialToBanner,
           kDenialToBannerGoalMs);
    ASSERT_TRUE(session->waitForBanners(kDenials));
    for (const auto& line : session->bannerLines())
        EXPECT_TRUE(line.starts_with(std::string(kBlocked) + "\tTo protect you from cybersecurity threats, " +
                                     requested.parent_path().string() + "/requested-copy-"))
            << line;

    // Request Access on a banner opens the window; Send records the request
    // with the reason in Base64 of its UTF-8 bytes, and the item goes on the
    // agent's do-not-show list. Five banners are on screen: one request each.
    const struct {
        std::string reason;
        std::string base64;  // of its UTF-8 bytes
    } reasons[] = {
        {"Für den Quartalsbericht — café ✓", "RsO8ciBkZW4gUXVhcnRhbHNiZXJpY2h0IOKAlCBjYWbDqSDinJM="},
        {"", ""},
        {"Needed for the audit", "TmVlZGVkIGZvciB0aGUgYXVkaXQ="},
        {"Line one\nline two", "TGluZSBvbmUKbGluZSB0d28="},
        {"  spaced  ", "ICBzcGFjZWQgIA=="},
    };
    std::vector<double> sendToRequest;
    std::vector<std::string> sentPaths;
    for (size_t send = 1; send <= std::size(reasons); ++send) {
        SCOPED_TRACE("request " + std::to_string(send));
        const auto requestAccess = session->click(kBlocked, "Request Access");
        ASSERT_TRUE(requestAccess.done) << requestAccess.report;
        ASSERT_TRUE(session->waitForShown(kRequestAccessWindow, send)) << session->windowsOnScreen();
        const std::string onScreen = session->windowsOnScreen();
        EXPECT_NE(onScreen.find("\trequestHeader\tRequest to Run a New Program\n"), std::string::npos)
            << onScreen;
        const auto typed = session->type(kRequestAccessWindow, "message", reasons[send - 1].reason);
        ASSERT_TRUE(typed.done) << typed.report;
        const auto sent = session->click(kRequestAccessWindow, "send");
        ASSERT_TRUE(sent.done) << sent.report;
        ASSERT_TRUE(waitForRequests("permissionRequest", send));
        const auto request = requestsTo(run->server(), "permissionRequest").back();
        sendToRequest.push_back(Milliseconds(request.receivedAt - sent.began).count());
        EXPECT_EQ(request.path, "/api/Request/Approval");
        const Json body = Json::parse(request.body);
        EXPECT_EQ(body.at("requestorReason"), reasons[send - 1].base64) << request.body;
        const std::string path = body.at("action").at("fullpath");
        EXPECT_TRUE(path.starts_with(requested.parent_path().string() + "/requested-copy-")) << path;
        EXPECT_EQ(std::count(sentPaths.begin(), sentPaths.end(), path), 0) << "one banner, one request";
        sentPaths.push_back(path);
        EXPECT_TRUE(waitForDoNotShowRows(path, 1)) << doNotShowRows(run->root(), path);
    }
    // Every banner was answered: the window and the banners are gone.
    const std::string afterSends = session->windowsOnScreen();
    EXPECT_EQ(afterSends.find("notificationBanner"), std::string::npos) << afterSends;
    EXPECT_EQ(afterSends.find(kRequestAccessWindow), std::string::npos) << afterSends;

    // The administrators approve; at the next policy update the UI agent
    // fetches the approvals, tells the user and clears the do-not-show list.
    state["trayQueue"] = Json::array();
    for (size_t index = 0; index < sentPaths.size(); ++index)
        state["trayQueue"].push_back({{"trayPushNotificationQueueId", 700 + index},
                                      {"username", UIAgentSession::kUser},
                                      {"notification", "Approved"},
                                      {"notificationType", 1},
                                      {"payload", sentPaths[index]},
                                      {"expiry", serverTime(std::chrono::system_clock::now() + 24h)},
                                      {"frequencyInHours", 24}});
    state["checkin"]["policyVersion"] = 2;
    const size_t updates = run->countLogLines(kPoliciesUpdated);
    run->server().loadState(state.dump());
    ASSERT_TRUE(run->waitForLogLine(kPoliciesUpdated, updates + 1));
    ASSERT_TRUE(session->waitForShown(kApproved, sentPaths.size())) << session->windowsOnScreen();
    for (const auto& path : sentPaths) EXPECT_TRUE(waitForDoNotShowRows(path, 0)) << path;
    ASSERT_TRUE(waitForRequests("trayReceived", sentPaths.size()));
    std::vector<std::string> acknowledged;
    for (const auto& request : requestsTo(run->server(), "trayReceived"))
        acknowledged.push_back(request.path);
    for (size_t index = 0; index < sentPaths.size(); ++index)
        EXPECT_NE(
            std::find(acknowledged.begin(), acknowledged.end(),
                      "/api/TrayPushNotification/UpdateLastTrayReceived/" + std::to_string(700 + index)),
            acknowledged.end());
    // A banner is on screen before its line is listed: the lines are waited for.
    const auto approvedLinesOf = [&](const std::vector<std::string>& lines, const std::string& path) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(std::string(kApproved) + "\t") && line.find(path) != std::string::npos;
        });
    };
    run->waitUntil(session->bannerFolder(), [&] {
        const auto lines = session->bannerLines();
        return std::all_of(sentPaths.begin(), sentPaths.end(),
                           [&](const std::string& path) { return approvedLinesOf(lines, path) > 0; });
    });
    const auto lines = session->bannerLines();
    for (const auto& path : sentPaths) EXPECT_EQ(approvedLinesOf(lines, path), 1) << path;

    // An endable maintenance mode: its pop-up shows, and End reaches the
    // server with the mode's id.
    state["trayQueue"] = Json::array();
    const auto now = std::chrono::system_clock::now();
    state["checkin"]["maintenanceModes"] = {{{"maintenanceId", "sample-maintenance"},
                                             {"type", "monitoronly"},
                                             {"startDate", serverTime(now - 1h)},
                                             {"endDate", serverTime(now + 1h)},
                                             {"users", Json::array()},
                                             {"computerId", AgentRun::kComputerId},
                                             {"application", ""},
                                             {"permitEnd", true},
                                             {"appliesToType", 1},
                                             {"maintenanceTypeId", 1},
                                             {"computerInstallDate", "2025-01-01T00:00:00"}}};
    run->server().loadState(state.dump());
    ASSERT_TRUE(session->waitForShown("qm::uiagent::MaintenancePopUpWindow::Window", 1))
        << session->windowsOnScreen();
    const auto end = session->click("", "End");
    ASSERT_TRUE(end.done) << end.report;
    ASSERT_TRUE(waitForRequests("endMaintenanceMode", 1));
    const auto ended = requestsTo(run->server(), "endMaintenanceMode").front();
    EXPECT_EQ(ended.path, "/api/maintenancemode");
    EXPECT_EQ(ended.header("MaintenanceId"), "sample-maintenance");
    EXPECT_EQ(ended.query, std::string("ComputerId=") + AgentRun::kComputerId);

    report("Send to the request at the test server", sendToRequest, kSendToRequestGoalMs);
}

// The UI agent learnt the computer's identifier and key only from the check-in
// data the agent sent after a check-in. A UI agent that linked after the
// agent's check-in (the agent starts at boot, the UI agent at login) made its
// requests with empty identifiers until the next check-in, and its user got
// an error. The interval here is an hour: the one check-in comes before the
// link, so what the request carries came with the link.
TEST_F(UIAgentRequestRunTest, ARequestRightAfterTheUIAgentLinkedLateCarriesTheComputersIdentifiers) {
    Json state = Json::parse(AgentRun::sampleStateJson());
    state["checkin"]["policyRefreshIntervalSeconds"] = 3600;
    run->server().loadState(state.dump());
    run->startAgent();
    ASSERT_TRUE(run->waitForLogLine(kPoliciesUpdated));
    ASSERT_TRUE(waitUntilJudging());
    session->driveAsUser();
    session->start();
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    const auto linked = std::chrono::system_clock::now();

    // At once: a denial with a request, its banner, Request Access and Send.
    const fs::path requested = run->sampleFiles()[3];
    ASSERT_TRUE(answeredDenial(requested)) << "no denial answered for " << requested;
    ASSERT_TRUE(session->waitForShown(kBlocked, 1)) << session->windowsOnScreen();
    const auto requestAccess = session->click(kBlocked, "Request Access");
    ASSERT_TRUE(requestAccess.done) << requestAccess.report;
    ASSERT_TRUE(session->waitForShown(kRequestAccessWindow, 1)) << session->windowsOnScreen();
    const auto typed = session->type(kRequestAccessWindow, "message", "Needed now");
    ASSERT_TRUE(typed.done) << typed.report;
    const auto sent = session->click(kRequestAccessWindow, "send");
    ASSERT_TRUE(sent.done) << sent.report;
    ASSERT_TRUE(waitForRequests("permissionRequest", 1));

    const auto request = requestsTo(run->server(), "permissionRequest").front();
    EXPECT_EQ(request.query, std::string("ComputerId=") + AgentRun::kComputerId);
    EXPECT_EQ(request.header("AuthKey"), std::optional<std::string>(AgentRun::kAuthKey));
    EXPECT_EQ(Json::parse(request.body).at("requestorReason"), "TmVlZGVkIG5vdw==") << request.body;
    // No check-in came between the link and the request.
    EXPECT_EQ(requestsTo(run->server(), "checkin").size(), 1u);
    EXPECT_EQ(session->windowsOnScreen().find("Error sending Request Access"), std::string::npos)
        << session->windowsOnScreen();
    std::cout << "UI agent measure: the UI agent's link to its request at the test server: "
              << Milliseconds(request.receivedAt - linked).count() << " ms" << std::endl;
}

}  // namespace uiagent_request_run
}  // namespace qm::test
