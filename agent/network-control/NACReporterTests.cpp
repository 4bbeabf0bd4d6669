/*
 * Drives the reporter against a local test server process and checks the requests that server
 * recorded and the lines the reporter logged. Time for the timer and the retry comes from a manual
 * clock, while the network exchange runs in real time, so a test moves the clock, drains the main
 * queue and then waits up to 30 seconds for the effect. The usual order is to load the host list,
 * script the answers, download and then advance. Scripted answers must be in place before the
 * request they are meant for.
 */
#include "agent/network-control/NACReporter.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/files/HashUtils.h"
#include "shared/server/QMServerFinder.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

using Json = nlohmann::json;

// One entry of the list as the server sends it. With the default keyword, the right answer to a
// challenge c is the SHA-256 of c followed by "k".
Json host(const std::string& address, const std::string& keyword = "k") {
    return {{"authorizationHostId", "h-" + address},
            {"host", address},
            {"keyword", keyword},
            {"appliesToId", "org"},
            {"appliesToType", 1},
            {"appliesToDisplayName", nullptr},
            {"deleted", false},
            {"createdDate", "2025-01-01T00:00:00"}};
}

class NACReporterTest : public ::testing::Test {
  protected:
    // These two registration values must come back as ComputerId and AuthKey in the query of the
    // list request.
    void SetUp() override {
        session->setApiServer(server.httpBaseUrl());
        session->setComputerRegisterInfo({"computer-1", "key-1"});
    }
    // The stop and the drain come while the fixture's members still exist, because the log sink
    // writes to lines and mutex through this.
    void TearDown() override {
        if (reporter) reporter->stop();
        drainMainQueue();
    }

    // Names the test server's own CA file, which the requests to its HTTPS port depend on.
    static std::shared_ptr<const QMServerSettings> settingsFor(const test::TestServerProcess& server) {
        QMServerSettings settings;
        settings.caFile = server.caFile().string();
        return std::make_shared<const QMServerSettings>(settings);
    }
    std::shared_ptr<SessionStorage> makeSession() {
        SessionStorage::Sources sources;
        sources.bundleVersion = "4.2";
        sources.serverFinder = std::make_shared<QMServerFinder>();
        sources.settings =
            std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
        sources.log = [](OSLogType, const std::string&) {};
        return std::make_shared<SessionStorage>(std::move(sources));
    }

    std::string http(const std::string& path) const {
        return "127.0.0.1:" + std::to_string(server.httpPort()) + path;
    }
    std::string https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(server.httpsPort()) + path;
    }
    void loadHosts(const Json& hosts) { server.loadState(Json{{"authorizationHosts", hosts}}.dump()); }

    // Downloads the list and waits until the report timer runs.
    void download() {
        // A valid timer is the sign that the answer has been handled on the main thread. It proves
        // nothing if an earlier timer is still valid, so a test that downloads twice needs another
        // condition.
        reporter->updateAuthorizationHosts();
        ASSERT_TRUE(runMainLoopUntil([&] { return reporter->timer() && reporter->timer()->isValid(); }, 30s));
    }
    // Moves the clock on and waits until a pass it started has ended.
    void advance(std::chrono::milliseconds by) {
        // Draining runs the due firing, which raises the flag before it returns, so the wait below
        // cannot miss a pass that was started. With no pass started it returns at once. A test
        // that wants to look at a running pass must move the clock itself.
        clock->advance(by);
        drainMainQueue();
        ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isPreAuthorizationInProgress(); }, 30s));
    }
    // Keeps the order in which the server lists its requests, which the first test relies on.
    std::vector<test::RecordedRequest> requestsTo(const std::string& endpoint) const {
        std::vector<test::RecordedRequest> found;
        for (const auto& request : server.requests())
            if (request.endpoint == endpoint) found.push_back(request);
        return found;
    }
    // Returns a copy made under the lock, as the tasks may log while a test is looking.
    std::vector<std::string> linesOf(OSLogType level) {
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& [lineLevel, message] : lines)
            if (lineLevel == level) result.push_back(message);
        return result;
    }
    // Compares only the start, because error lines end in the exception's own text.
    bool hasLine(OSLogType level, const std::string& start) {
        for (const auto& line : linesOf(level))
            if (line.starts_with(start)) return true;
        return false;
    }
    // A restart goes through stop and logs this line too, so one more than the explicit stops
    // means that a restart ran.
    std::size_t stops() {
        std::size_t count = 0;
        for (const auto& line : linesOf(OSLogType::debug))
            count += line == "NAC Reporter: Stopping TimedNACReporter...";
        return count;
    }

    // Declaration order matters from here on: the server must exist before the settings that name
    // its CA file, and those, the clock, the log and the session before the reporter. Destruction
    // runs the other way, so the reporter goes first.
    test::TemporarySystemRoot root;
    test::TestServerProcess server{test::TestServerProcess::Options::withHttps()};
    // Installed before the request is made: its transport takes the CA file then.
    ScopedServerSettings scoped{settingsFor(server)};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The main queue's delayed blocks follow the process's clock.
    ScopedClock scopedClock{clock};
    std::mutex mutex;
    std::vector<std::pair<OSLogType, std::string>> lines;
    // Called from the main thread and from the tasks, hence the lock.
    LogSink log = [this](OSLogType level, const std::string& message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, message);
    };
    std::shared_ptr<SessionStorage> session = makeSession();
    std::shared_ptr<NACReporter> reporter =
        std::make_shared<NACReporter>(std::make_shared<QMNetworkRequest>(), session, clock, "word", log);
};

// Four hosts cover a scheme in capitals, a refused connection, an address without a scheme and an
// HTTPS address. The refused one stands second, so the later two show that a failure does not end
// the pass.
TEST_F(NACReporterTest, APassAnswersEachHostsChallengeInOrderAndKeepsAnHttpsHostsScheme) {
    const std::string refused = "127.0.0.1:1/nac/refused";
    loadHosts(Json::array({host("HTTP://127.0.0.1:" + std::to_string(server.httpPort()) + "/nac/a"),
                           host(refused), host(http("/nac/b"), "other"), host(https("/nac/c"))}));
    // Six answers: three reachable hosts with two requests each, the opening word and the digest.
    server.scriptAnswer("nacPreAuthorization", 200, "abc", 6);
    download();
    const auto list = requestsTo("authorizationHosts");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].query.find("ComputerId=computer-1"), std::string::npos) << list[0].query;
    EXPECT_NE(list[0].query.find("AuthKey=key-1"), std::string::npos) << list[0].query;

    // 54 seconds is short of the 55-second interval. Six more make 60, which is the interval plus
    // the full tolerance of 5, and still well before the second firing at 110.
    advance(54s);
    EXPECT_TRUE(requestsTo("nacPreAuthorization").empty());
    advance(6s);

    const std::string answerK = *HashUtils::sha256String("abck");
    const std::string answerOther = *HashUtils::sha256String("abcother");
    // Pins the digest to a literal, including its capital letters, so the test does not rest on
    // HashUtils alone.
    EXPECT_EQ(answerK, "5B8520AF8F0D91FE75B96BF7F12F7027D3A9E02BF68EDCFFD67DE69A0EA5B1E1");
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& request : requestsTo("nacPreAuthorization"))
        sent.emplace_back(request.path, request.body);
    // The exact order matters: both requests to a host come before the first to the next, and the
    // refused host leaves no entry.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"/nac/a", "word"},
                                                                      {"/nac/a", answerK},
                                                                      {"/nac/b", "word"},
                                                                      {"/nac/b", answerOther},
                                                                      {"/nac/c", "word"},
                                                                      {"/nac/c", answerK}}));
    EXPECT_TRUE(hasLine(OSLogType::debug,
                        "NAC Reporter: Sending NAC Pre-Authorization Auth to host: http://" + refused));
    EXPECT_TRUE(hasLine(OSLogType::error, "NAC Reporter: Error sending Pre-Authorization. "));
    EXPECT_TRUE(hasLine(OSLogType::debug,
                        "NAC Reporter: Sending NAC Pre-Authorization Auth to host: " + https("/nac/c")));
    EXPECT_TRUE(
        hasLine(OSLogType::debug,
                "NAC Reporter: NAC Pre-Authorization auth response: abc with SHA256 data: " + answerK + ")"));
    // Neither the hashed text nor a keyword may reach the log. The keyword "k" cannot be looked
    // for by itself, as ordinary words contain it.
    for (const auto& [level, line] : lines) {
        EXPECT_EQ(line.find("abck"), std::string::npos) << line;
        EXPECT_EQ(line.find("other"), std::string::npos) << line;  // a keyword
    }
}

TEST_F(NACReporterTest, RepliesThatAreNotUtf8AreStillAnsweredAndLogged) {
    loadHosts(Json::array({host(http("/nac/a"))}));
    // The literal is split because "\xFFb" would be read as one longer hex escape.
    server.scriptAnswer("nacPreAuthorization", 200,
                        "a\xFF"
                        "b");
    // The second answer is the reply to the digest: a lead byte with nothing after it, so the log
    // shows "nil" in its place.
    server.scriptAnswer("nacPreAuthorization", 200, "\xC3");
    download();
    advance(60s);

    const auto sent = requestsTo("nacPreAuthorization");
    ASSERT_EQ(sent.size(), 2u);
    // The challenge's invalid byte reads as U+FFFD: SHA-256 of "a\u{FFFD}bk".
    EXPECT_EQ(sent[1].body, "ED89095CCF3E1F5CE67D1E1D56EB0E463EA445034B5EF70562FD9FFDEF48C672");
    EXPECT_TRUE(hasLine(OSLogType::debug,
                        "NAC Reporter: NAC Pre-Authorization auth response: a\xEF\xBF\xBD"
                        "b with SHA256 data: ED89095C"));
    EXPECT_TRUE(hasLine(OSLogType::debug, "NAC Reporter: NAC Pre-Authorization approve response: nil"));
}

TEST_F(NACReporterTest, AFailingListIsRetriedAfterFiveSecondsUnlessStopped) {
    // The same failure twice: left alone it must bring a second request, stopped before the 5
    // seconds are up it must not.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        server.reset();
        loadHosts(Json::array());
        server.scriptAnswer("authorizationHosts", 500, "down");
        const auto stopsBefore = stops();
        reporter->updateAuthorizationHosts();
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return hasLine(OSLogType::error, "NAC Reporter: Error sending Authorization Hosts request. ");
            },
            30s));
        // The retry time is fixed before the error line is logged, so once the line is seen the
        // clock can move without shifting it. 4900 ms falls short of 5 seconds; the 200 ms below
        // bring it to 5100.
        advance(4900ms);
        EXPECT_EQ(requestsTo("authorizationHosts").size(), 1u);
        if (stopped) reporter->stop();
        advance(200ms);
        if (stopped) {
            // The one added line is the explicit stop's own.
            EXPECT_EQ(stops(), stopsBefore + 1);  // no restart ran
            EXPECT_EQ(requestsTo("authorizationHosts").size(), 1u);
        } else {
            ASSERT_TRUE(
                runMainLoopUntil([&] { return reporter->timer() && reporter->timer()->isValid(); }, 30s));
            // The first request failed and the second, made by the restart, got the list.
            EXPECT_EQ(requestsTo("authorizationHosts").size(), 2u);
            reporter->stop();
        }
        std::lock_guard lock(mutex);
        // Without this the next round would find the old error line and not wait for its own
        // failure.
        lines.clear();
    }
}

TEST_F(NACReporterTest, ARetryFallsDueFiveSecondsAfterTheFailureEvenWhenTheClockMovesWhileItIsLogged) {
    loadHosts(Json::array());
    server.scriptAnswer("authorizationHosts", 500, "down");
    // Time passes while the failure is being logged, before the retry is
    // scheduled: the retry still belongs 5 seconds after the failure.
    reporter = std::make_shared<NACReporter>(
        std::make_shared<QMNetworkRequest>(), session, clock, "word",
        [this](OSLogType level, const std::string& message) {
            // Moves the clock from inside the log call, after the failure but before the retry is
            // queued.
            if (message.starts_with("NAC Reporter: Error sending Authorization Hosts request. "))
                clock->advance(4900ms);
            log(level, message);
        });
    reporter->updateAuthorizationHosts();
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return hasLine(OSLogType::error, "NAC Reporter: Error sending Authorization Hosts request. ");
        },
        30s));
    // 4900 and 200 ms make 5100 since the failure, so the retry is due. Counted from the end of
    // the logging it would be due only at 9900 ms, and the wait below would fail.
    advance(200ms);
    ASSERT_TRUE(runMainLoopUntil([&] { return reporter->timer() && reporter->timer()->isValid(); }, 30s));
    EXPECT_EQ(requestsTo("authorizationHosts").size(), 2u);
}

TEST_F(NACReporterTest, AStopDuringTheDownloadDoesNotBringTheReporterBack) {
    // The delay keeps the request open long enough for the stop to land in the middle of it.
    server.script(R"({"endpoint": "authorizationHosts", "delayMs": 3000})");
    reporter->updateAuthorizationHosts();
    // Waits until the server has seen the request, so the stop hits a running download and not one
    // yet to begin.
    ASSERT_TRUE(runMainLoopUntil([&] { return !server.requests().empty(); }, 30s));
    reporter->stop();
    // The cancelled request still logs its error; what must not follow is the retry.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return hasLine(OSLogType::error, "NAC Reporter: Error sending Authorization Hosts request. ");
        },
        30s));
    // Twice the retry delay, so a retry wrongly queued would have run by now.
    advance(10s);
    EXPECT_EQ(stops(), 1u);
    // No list was ever handled, so no timer was made at all, not even an invalid one.
    EXPECT_FALSE(reporter->timer().has_value());
    EXPECT_EQ(requestsTo("authorizationHosts").size(), 1u);
}

TEST_F(NACReporterTest, AStopDuringAPassEndsItAndClearsTheFlag) {
    loadHosts(Json::array({host(http("/nac/a")), host(http("/nac/b"))}));
    server.script(R"({"endpoint": "nacPreAuthorization", "delayMs": 5000})");
    download();
    // Uses the clock directly, since the fixture's advance would wait for the pass to end, and
    // this test needs it still running.
    clock->advance(55s);
    drainMainQueue();
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return hasLine(
                OSLogType::debug,
                "NAC Reporter: Sending NAC Pre-Authorization Auth to host: http://" + http("/nac/a"));
        },
        30s));
    EXPECT_TRUE(reporter->isPreAuthorizationInProgress());
    reporter->stop();
    // The stop only cancels; the flag falls when the pass itself notices and leaves its loop.
    ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isPreAuthorizationInProgress(); }, 30s));
    // The first host may or may not have been reached before the stop, so the loop accepts no
    // request at all but none to another host.
    for (const auto& request : requestsTo("nacPreAuthorization")) EXPECT_EQ(request.path, "/nac/a");
    EXPECT_FALSE(
        hasLine(OSLogType::debug,
                "NAC Reporter: Sending NAC Pre-Authorization Auth to host: http://" + http("/nac/b")));
    // The timer object stays after a stop and is merely invalid.
    EXPECT_FALSE(reporter->timer()->isValid());
}

TEST_F(NACReporterTest, AFireDuringAPassIsSkippedWithOneLine) {
    loadHosts(Json::array({host(http("/nac/a"))}));
    // The delayed answer holds the first pass open while the second firing comes due.
    server.script(R"({"endpoint": "nacPreAuthorization", "delayMs": 5000})");
    download();
    const std::string sending =
        "NAC Reporter: Sending NAC Pre-Authorization Auth to host: http://" + http("/nac/a");
    clock->advance(55s);
    drainMainQueue();
    ASSERT_TRUE(runMainLoopUntil([&] { return hasLine(OSLogType::debug, sending); }, 30s));

    // Brings the clock to 115 seconds: the second firing, at 110, is due even with the full
    // tolerance, and the third, at 165, is not.
    clock->advance(60s);
    drainMainQueue();
    const auto debugLines = linesOf(OSLogType::debug);
    EXPECT_EQ(std::count(debugLines.begin(), debugLines.end(),
                         "NAC Reporter: Pre-Authorization is in progress, skip this time."),
              1);
    // Still one: the skipped firing sent nothing and was not put off until later.
    EXPECT_EQ(std::count(debugLines.begin(), debugLines.end(), sending), 1);
    EXPECT_TRUE(reporter->isPreAuthorizationInProgress());
    reporter->stop();
    ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isPreAuthorizationInProgress(); }, 30s));
}

TEST_F(NACReporterTest, AStopOffTheMainThreadIsReportedAndStillStops) {
    const std::string offMain = "NAC Reporter: Internal error. Stop should be called only from main thread.";
    loadHosts(Json::array({host(http("/nac/a"))}));
    download();
    // This restart is on the main thread, so the stop inside it must not log the complaint checked
    // below.
    reporter->restart();
    ASSERT_TRUE(runMainLoopUntil([&] { return requestsTo("authorizationHosts").size() == 2; }, 30s));
    // The restart invalidated the first timer, so a valid one now can only come from the second
    // download.
    ASSERT_TRUE(runMainLoopUntil([&] { return reporter->timer() && reporter->timer()->isValid(); }, 30s));
    EXPECT_FALSE(hasLine(OSLogType::error, offMain));

    // The join makes sure the stop has finished before its effects are checked.
    std::thread([&] { reporter->stop(); }).join();
    EXPECT_TRUE(hasLine(OSLogType::error, offMain));
    EXPECT_FALSE(reporter->timer()->isValid());
    // Past the interval and its tolerance: a timer that had survived would have sent the opening
    // word by now.
    advance(60s);
    EXPECT_TRUE(requestsTo("nacPreAuthorization").empty());
}

TEST_F(NACReporterTest, AReporterEndedWithoutAStopLeavesNoTimerOnTheMainRunLoop) {
    loadHosts(Json::array({host(http("/nac/a"))}));
    download();
    // The copy still refers to the same timer, so it can tell whether that was invalidated after
    // the reporter is gone.
    const RunLoopTimer timer = *reporter->timer();
    // Drops the fixture's pointer without a stop, so only the destructor can end the timer.
    reporter.reset();
    EXPECT_FALSE(timer.isValid());
}

TEST_F(NACReporterTest, ASecondDownloadReplacesTheTimerInsteadOfAddingOne) {
    loadHosts(Json::array({host(http("/nac/a"))}));
    download();
    const RunLoopTimer first = *reporter->timer();
    reporter->updateAuthorizationHosts();
    // The old timer is valid until the new one takes its place, so the wait is for a different
    // timer, not for a valid one.
    ASSERT_TRUE(runMainLoopUntil([&] { return !(*reporter->timer() == first); }, 30s));
    EXPECT_FALSE(first.isValid());
    EXPECT_TRUE(
        hasLine(OSLogType::error, "NAC Reporter: Internal error. Timer is still valid before starting."));

    advance(55s);
    EXPECT_EQ(requestsTo("nacPreAuthorization").size(), 2u);  // one host, one pass
}

TEST_F(NACReporterTest, ARestartDownloadsAfreshAndAnEmptyListEndsEachPassAtOnce) {
    loadHosts(Json::array({host(http("/nac/a"))}));
    download();
    // The empty list must be loaded before the restart, which starts its download at once.
    loadHosts(Json::array());
    reporter->restart();
    ASSERT_TRUE(runMainLoopUntil([&] { return requestsTo("authorizationHosts").size() == 2; }, 30s));
    ASSERT_TRUE(runMainLoopUntil([&] { return reporter->timer() && reporter->timer()->isValid(); }, 30s));
    // Two firings, because the second could not start a pass if the first had left the flag up
    // over an empty list.
    advance(55s);
    advance(55s);
    EXPECT_TRUE(requestsTo("nacPreAuthorization").empty());
    EXPECT_FALSE(reporter->isPreAuthorizationInProgress());
}

}  // namespace
}  // namespace qm
