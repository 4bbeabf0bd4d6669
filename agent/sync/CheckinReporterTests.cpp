/*
 * Drives a reporter against a scripted test server with a clock that the tests move by hand, and
 * compares the calls its owner receives and the lines it logs. The fixture's tick moves the clock
 * and returns once the check-in it started has ended, so results can be read right after it. Calls
 * and lines arrive from other threads and are kept under mutexes. Each answer is judged against
 * the one before it, so the order in which a test scripts its answers is part of what it checks.
 */
#include "agent/sync/CheckinReporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/foundation/OSHelper.h"
#include "shared/foundation/testing/FixedSystemInfoSource.h"
#include "shared/server/QMServerFinder.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

using Json = nlohmann::json;

// Acts as the owner would: keeps the policy versions it is told about in the session.
class RecordingOwner : public CheckinReporterDelegate {
  public:
    explicit RecordingOwner(std::shared_ptr<SessionStorage> session) : session_(std::move(session)) {}

    void updateApiServers(const std::vector<QMApiServer>& servers) override {
        add("updateApiServers " + std::to_string(servers.size()));
    }
    void updateProducts(const std::vector<std::string>& products) override {
        add("updateProducts " + std::to_string(products.size()));
    }
    void updateOptions(const std::vector<std::string>& options) override {
        add("updateOptions " + std::to_string(options.size()));
    }
    void updateMaintenanceModes(std::shared_ptr<MaintenanceModeCollection> collection) override {
        // add locks mutex_ itself, so it has to run before the lock below, and the size has to be
        // read before the collection is moved away.
        add("updateMaintenanceModes " + std::to_string(collection->maintenanceModes.size()));
        std::lock_guard lock(mutex_);
        lastCollection_ = std::move(collection);
    }
    void updateExclusions(const std::map<std::string, std::vector<QMExclusion>>& exclusions) override {
        std::string text = "updateExclusions";
        // The map sorts by path, so the text does not depend on the order in which paths first
        // appear. An empty map leaves the bare name, which is how a withdrawal shows up in the
        // expected calls.
        for (const auto& [path, list] : exclusions) text += " " + path + "=" + std::to_string(list.size());
        add(text);
    }
    void applicationPolicyVersionUpdated(int64_t version) override {
        // Without this the session would still hold the old version, and an identical next answer
        // would announce it again.
        session_->setApplicationPolicyVersion(version);
        add("applicationPolicyVersionUpdated " + std::to_string(version));
    }
    void updateApplicationFilesAndVersions() override { add("updateApplicationFilesAndVersions"); }
    void storagePolicyVersionUpdated(int64_t version) override {
        session_->setStoragePolicyVersion(version);
        add("storagePolicyVersionUpdated " + std::to_string(version));
    }
    void networkPolicyVersionUpdated(int64_t version) override {
        session_->setNacPolicyVersion(version);
        add("networkPolicyVersionUpdated " + std::to_string(version));
    }
    void updateServiceTags() override { add("updateServiceTags"); }
    void handleServiceActions(const std::vector<QMServiceAction>& actions) override {
        add("handleServiceActions " + std::to_string(actions.size()));
    }
    void checkinReceived(const QMCheckin&) override { add("checkinReceived"); }
    void checkinFailed() override { add("checkinFailed"); }
    void startBaselineScan() override { add("startBaselineScan"); }
    void stopBaselineScan() override { add("stopBaselineScan"); }
    void stopAgent(bool exit) override { add(std::string("stopAgent exit ") + (exit ? "true" : "false")); }

    std::shared_ptr<MaintenanceModeCollection> lastCollection() {
        std::lock_guard lock(mutex_);
        return lastCollection_;
    }

    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex_);
        // Leaves the list empty, so each check sees only the calls made since the one before.
        return std::exchange(calls_, {});
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::shared_ptr<SessionStorage> session_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::shared_ptr<MaintenanceModeCollection> lastCollection_;
};

// The smallest answer the tests use: no optional part is present, so after a richer one it stands
// for everything being left out. The versions 7, 3 and 4 are the ones a test stores in the session
// to make them look unchanged.
Json answer(int64_t interval = 30) {
    return Json{{"shouldRestart", false}, {"policyRefreshIntervalSeconds", interval},
                {"policyVersion", 7},     {"storagePolicyVersion", 3},
                {"nacPolicyVersion", 4},  {"organizationId", "org-1"}};
}

Json richAnswer() {
    Json rich = answer();
    rich["apiServers"] = {{{"name", "https://api-1.example/"}, {"cost", 1}},
                          {{"name", "https://api-2.example/"}, {"cost", 2}}};
    rich["products"] = {"appcontrol", "storagecontrol"};
    rich["options"] = {"silentuninstall"};
    rich["maintenanceModes"] = {{{"maintenanceId", "m-1"},
                                 {"type", "learning"},
                                 {"startDate", "2020-01-02T03:04:05"},
                                 {"endDate", "2090-01-03T03:04:05"},
                                 {"users", {"alice"}},
                                 {"computerId", "c-1"},
                                 {"application", "app"},
                                 {"permitEnd", true},
                                 {"appliesToType", 1},
                                 {"maintenanceTypeId", 12},
                                 {"computerInstallDate", "2019-12-01T00:00:00"}}};
    // Path a comes first and last with b in between, so its two entries are not neighbours;
    // grouping has to give a=2 and b=1.
    rich["exclusions"] = {
        {{"processPath", "/usr/bin/a"}, {"type", 1}, {"username", ""}, {"filePathPattern", "/tmp/*"}},
        {{"processPath", "/usr/bin/b"}, {"type", 1}, {"username", ""}, {"filePathPattern", "/var/*"}},
        {{"processPath", "/usr/bin/a"}, {"type", 2}, {"username", "bob"}, {"filePathPattern", "*"}}};
    rich["uploadBaseline"] = true;
    rich["shouldRestart"] = true;
    rich["serviceActionObjects"] = {{{"type", 10}}};
    return rich;
}

class CheckinReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session->setApiServer(server.httpBaseUrl());
        session->setComputerRegisterInfo({"computer-1", "key-1"});
        // The reporter keeps only a weak pointer, so the fixture's own shared_ptr is what keeps
        // the owner alive.
        reporter->setDelegate(owner);
    }
    // Ends the timers of this test, so that none is left to fire on the main run loop during a
    // later one. It has to run on the main thread, like every call of stopCheckinTimer.
    void TearDown() override { reporter->stopCheckinTimer(); }

    std::shared_ptr<SessionStorage> makeSession() {
        SessionStorage::Sources sources;
        sources.bundleVersion = "4.2";
        sources.os = "macOS 14.1.0 (23B74)";
        sources.cpu = "Test CPU";
        sources.modelIdentifier = "Model1,1";
        sources.serverFinder = std::make_shared<QMServerFinder>();
        sources.settings =
            std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
        // The session's own lines are dropped, so the fixture's list holds the reporter's lines
        // alone.
        sources.log = [](OSLogType, const std::string&) {};
        return std::make_shared<SessionStorage>(std::move(sources));
    }

    void nextAnswer(const Json& body) { server.scriptAnswer("checkin", 200, body.dump()); }

    // Moves the clock by one timer period and waits for the check-in it started, if any.
    void tick(std::chrono::seconds period) {
        clock->advance(period);
        drainMainQueue();
        // An empty block that waits its turn behind the one the timer queued. After it the
        // in-progress flag is up if a check-in began; without it the loop below could see the flag
        // still down and return too early.
        reporter->sendingSyncQueue().sync([] {});
        // ASSERT_TRUE returns from this helper only: after a wait that runs out, the test is
        // marked as failed but its body goes on.
        ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isCheckinInProgress(); }));
        reporter->sendingSyncQueue().sync([] {});
        drainMainQueue();  // a changed interval re-arms the timer from the main queue
    }

    // Runs the clock second by second from the start of the test up to `until`, calling `atSecond`
    // with the time before each step, and gives the seconds at which a check-in was answered.
    std::vector<int> checkinSeconds(int until, const std::function<void(int)>& atSecond = {}) {
        std::vector<int> seconds;
        // Drops the calls of earlier steps, which would otherwise count for the first second.
        owner->takeCalls();
        for (int second = 0; second < until; ++second) {
            if (atSecond) atSecond(second);
            tick(1s);
            // The step takes the clock from second to second + 1, hence the number stored. Two
            // check-ins answered within one step would give one entry.
            const auto calls = owner->takeCalls();
            if (std::find(calls.begin(), calls.end(), "checkinReceived") != calls.end())
                seconds.push_back(second + 1);
        }
        return seconds;
    }

    std::vector<std::string> linesOf(OSLogType level) {
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& [lineLevel, message] : lines)
            if (lineLevel == level) result.push_back(message);
        return result;
    }

    test::TemporarySystemRoot root;
    test::TestServerProcess server;
    ScopedSystemInfoSource computer{std::make_shared<test::FixedSystemInfoSource>(
        "test-mac", std::vector<std::string>{"10.0.0.5", "192.168.1.9"})};
    // Time stands still except for advance, so intervals of minutes pass without waiting and
    // timers fire at exact seconds.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The mutex and the lines are declared before the reporter, whose log callback uses them, and
    // are therefore destroyed after it.
    std::mutex mutex;
    std::vector<std::pair<OSLogType, std::string>> lines;
    std::shared_ptr<SessionStorage> session = makeSession();
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>(session);
    std::shared_ptr<CheckinReporter> reporter =
        std::make_shared<CheckinReporter>(std::make_shared<QMNetworkRequest>(), session, clock,
                                          [this](OSLogType level, const std::string& message) {
                                              std::lock_guard lock(mutex);
                                              lines.emplace_back(level, message);
                                          });
};

TEST_F(CheckinReporterTest, TheInitialCheckinCarriesTheComputersFactsAndStoresTheOrganization) {
    nextAnswer(answer());
    EXPECT_TRUE(reporter->sendInitialCheckin());
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.endpoint, "checkin");
    EXPECT_EQ(request.query, "ComputerId=computer-1");
    const std::pair<const char*, const char*> headers[] = {
        {"Hostname", "test-mac"},
        {"QMVersion", "[MAC] 4.2"},
        {"OS", "macOS 14.1.0 (23B74)"},
        {"CPU", "Test CPU"},
        {"AuthKey", "key-1"},
        {"ModelIdentifier", "Model1,1"},
        {"LocalIPAddresses", R"(["10.0.0.5","192.168.1.9"])"},
    };
    for (const auto& [name, value] : headers) EXPECT_EQ(request.header(name), value) << name;
    EXPECT_EQ(session->organizationId(), "org-1");

    // A status of 500 makes the request throw: the method gives false, and the text of the error
    // follows the reporter's own prefix in the log.
    server.scriptAnswer("checkin", 500, "down");
    EXPECT_FALSE(reporter->sendInitialCheckin());
    EXPECT_EQ(
        linesOf(OSLogType::error).back(),
        "Checkin Reporter: Error sending initial checkin. '127.0.0.1' Bad status code received from server "
        "500. With data: down");
}

TEST_F(CheckinReporterTest, ARichAnswerReachesTheOwnerInOrderAndAnIdenticalOneOnlyAsServersAndReceipt) {
    nextAnswer(richAnswer());
    ASSERT_TRUE(reporter->sendInitialCheckin());
    // The order is that in which handle works through an answer. The versions appear as updates
    // although this is the initial check-in, because the session does not hold 7, 3 and 4 yet.
    EXPECT_EQ(owner->takeCalls(), (std::vector<std::string>{
                                      "updateApiServers 2",
                                      "updateProducts 2",
                                      "updateOptions 1",
                                      "updateMaintenanceModes 1",
                                      "updateExclusions /usr/bin/a=2 /usr/bin/b=1",
                                      "applicationPolicyVersionUpdated 7",
                                      "storagePolicyVersionUpdated 3",
                                      "networkPolicyVersionUpdated 4",
                                      "startBaselineScan",
                                      "stopAgent exit true",
                                      "handleServiceActions 1",
                                      "checkinReceived",
                                  }));
    EXPECT_EQ(linesOf(OSLogType::info).back(), "Agent: Restarting Agent by Portal request...");

    // The initial check-in starts no timer. From here the timer runs at the 30 seconds of the
    // cached answer, which is why each step below moves the clock by 30.
    reporter->restartCheckinTimer();
    nextAnswer(richAnswer());
    tick(30s);
    // The owner has stored the versions by now, and a restart request that stays true is no
    // change, so only the two calls made for every answer remain.
    EXPECT_EQ(owner->takeCalls(), (std::vector<std::string>{"updateApiServers 2", "checkinReceived"}));

    // Withdrawn parts: exclusions go as an empty dictionary, the baseline scan stops.
    nextAnswer(answer());
    tick(30s);
    // Products, options and maintenance modes are missing from this answer too, but their absence
    // brings no call. The restart flag falling back to false brings none either.
    EXPECT_EQ(owner->takeCalls(), (std::vector<std::string>{"updateApiServers 0", "updateExclusions",
                                                            "stopBaselineScan", "checkinReceived"}));
    EXPECT_EQ(linesOf(OSLogType::debug).back(), "Checkin Reporter: No maintenance modes available.");
}

// The storage prunes the collection it was handed in place, on the expiry check's thread. The
// reporter compares the next answer with a copy of its own, so the pruning neither races with the
// comparison nor makes an unchanged answer look new.
TEST_F(CheckinReporterTest, PruningTheHandedOverCollectionLeavesTheComparisonOfTheNextAnswerAlone) {
    nextAnswer(richAnswer());
    ASSERT_TRUE(reporter->sendInitialCheckin());
    const auto handedOver = owner->lastCollection();
    ASSERT_TRUE(handedOver);
    owner->takeCalls();

    reporter->restartCheckinTimer();
    // Changes the collection while the next answer is being handled. If the reporter compared with
    // this very instance, it would find it emptied and report the modes as new.
    std::thread expiryCheck([&] {
        handedOver->maintenanceModes.clear();
        handedOver->flags = MaintenanceModeFlags();
    });
    nextAnswer(richAnswer());
    tick(30s);
    // Reached even when the wait inside tick fails, since its assertion leaves only tick. A
    // std::thread destroyed without a join would end the process.
    expiryCheck.join();
    EXPECT_EQ(owner->takeCalls(), (std::vector<std::string>{"updateApiServers 2", "checkinReceived"}));
}

TEST_F(CheckinReporterTest, TheInitialCheckinAsksForFilesAndTagsWhenTheirVersionsAreUnchanged) {
    // The same versions as in answer(), so no version counts as updated and the initial check-in
    // takes the other branch for application and network. Storage has no such branch, and its
    // unchanged version leaves no call.
    session->setApplicationPolicyVersion(7);
    session->setStoragePolicyVersion(3);
    session->setNacPolicyVersion(4);
    nextAnswer(answer());
    ASSERT_TRUE(reporter->sendInitialCheckin());
    EXPECT_EQ(owner->takeCalls(),
              (std::vector<std::string>{"updateApiServers 0", "updateApplicationFilesAndVersions",
                                        "updateServiceTags", "checkinReceived"}));
}

TEST_F(CheckinReporterTest, TheTimerTakesTheCachedAnswersIntervalAndKeepsItsOwnForOneNotAboveZero) {
    struct Case {
        std::optional<int64_t> interval;  // none: no answer cached
        double expected;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, 30.0,
         "Checkin Reporter: Could not get checkin response. Use default value of 30.0 seconds"},
        {45, 45.0, ""},
        {0, 30.0, "Checkin Reporter: Invalid refresh interval of 0 seconds. Keeping 30.0 seconds"},
        {-5, 30.0, "Checkin Reporter: Invalid refresh interval of -5 seconds. Keeping 30.0 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // A new reporter for each case, because the cached answer, the current interval and the
        // last interval seen live in it; a 45 from one case would otherwise be the interval that
        // the next one keeps. It has no delegate, so its owner calls are skipped.
        auto local = std::make_shared<CheckinReporter>(std::make_shared<QMNetworkRequest>(), session, clock,
                                                       [this](OSLogType level, const std::string& message) {
                                                           std::lock_guard lock(mutex);
                                                           lines.emplace_back(level, message);
                                                       });
        if (c.interval) {
            nextAnswer(answer(*c.interval));
            ASSERT_TRUE(local->sendInitialCheckin());
        }
        {
            // Leaves out the lines of earlier cases. None of this case's own error lines is lost:
            // an initial answer's interval is not judged while that answer is handled, only by the
            // restart below.
            std::lock_guard lock(mutex);
            lines.clear();
        }
        local->restartCheckinTimer();
        EXPECT_EQ(local->currentRefreshInterval(), c.expected);
        EXPECT_EQ(linesOf(OSLogType::error),
                  c.error.empty() ? std::vector<std::string>{} : std::vector{c.error});
        local->stopCheckinTimer();
    }
}

// A server that keeps answering with an interval of zero or less gets one error line for it, and one
// more only when it sends another such interval or comes back to it after a valid one.
TEST_F(CheckinReporterTest, AnIntervalNotAboveZeroIsLoggedWhenItChangesNotAtEveryAnswer) {
    nextAnswer(answer(0));
    ASSERT_TRUE(reporter->sendInitialCheckin());
    reporter->restartCheckinTimer();
    // Each answer is judged when the next one is handled; the last one is there to judge the one
    // before it.
    for (const int64_t interval : {0, 0, 0, -5, -5, 30, 0, 0, 30}) {
        nextAnswer(answer(interval));
        // The period fits throughout: the invalid intervals leave 30 in use, and the valid one is
        // 30 as well, so the timer is never re-armed.
        tick(30s);
    }
    const std::string keeping = " seconds. Keeping 30.0 seconds";
    // The restart judges the initial 0 and writes the first line. The second comes when the second
    // -5 arrives and the first is judged. The third comes after the 30, when the 0 that followed
    // it is judged; the repeats in between write nothing.
    EXPECT_EQ(linesOf(OSLogType::error), (std::vector<std::string>{
                                             "Checkin Reporter: Invalid refresh interval of 0" + keeping,
                                             "Checkin Reporter: Invalid refresh interval of -5" + keeping,
                                             "Checkin Reporter: Invalid refresh interval of 0" + keeping,
                                         }));
}

// An answer whose exclusions list is empty held none, so an answer without the field withdraws
// nothing.
TEST_F(CheckinReporterTest, AnAbsentExclusionsListAfterAnEmptyOneWithdrawsNothing) {
    // The outer braces make an array with a single object in it, the form the exclusions field has
    // in an answer.
    const Json one = {
        {{"processPath", "/usr/bin/a"}, {"type", 1}, {"username", ""}, {"filePathPattern", "/tmp/*"}}};
    const struct {
        const char* name;
        std::optional<Json> before;  // none: the field is absent
        std::optional<Json> now;
        std::vector<std::string> calls;
    } cases[] = {
        {"empty, then absent", Json::array(), std::nullopt, {}},
        {"absent, then absent", std::nullopt, std::nullopt, {}},
        {"one, then absent", one, std::nullopt, {"updateExclusions"}},
        {"empty, then empty", Json::array(), Json::array(), {}},
        {"one, then one", one, one, {}},
        {"empty, then one", Json::array(), one, {"updateExclusions /usr/bin/a=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reporter has no cached answer, so the first answer of each case is compared with
        // nothing and no case depends on the one before.
        const auto local = std::make_shared<CheckinReporter>(std::make_shared<QMNetworkRequest>(), session,
                                                             clock, [](OSLogType, const std::string&) {});
        const auto localOwner = std::make_shared<RecordingOwner>(session);
        local->setDelegate(localOwner);
        const auto withExclusions = [](const std::optional<Json>& exclusions) {
            Json body = answer();
            if (exclusions) body["exclusions"] = *exclusions;
            return body;
        };
        nextAnswer(withExclusions(c.before));
        ASSERT_TRUE(local->sendInitialCheckin());
        // Drops what the first answer caused, since its exclusions may have been reported as new;
        // only the step from the first answer to the second is checked.
        localOwner->takeCalls();
        nextAnswer(withExclusions(c.now));
        // The second answer takes the initial path as well, which needs no timer. Exclusions are
        // handled alike for both kinds of check-in.
        ASSERT_TRUE(local->sendInitialCheckin());
        // The second answer also brings calls for servers, files, tags and the receipt, so only
        // the exclusion calls are kept for the comparison.
        std::vector<std::string> exclusionCalls;
        for (auto& call : localOwner->takeCalls())
            if (call.starts_with("updateExclusions")) exclusionCalls.push_back(std::move(call));
        EXPECT_EQ(exclusionCalls, c.calls);
    }
}

TEST_F(CheckinReporterTest, ANewIntervalTakesEffectWhenTheNextAnswerIsHandled) {
    nextAnswer(answer(60));
    ASSERT_TRUE(reporter->sendInitialCheckin());
    reporter->restartCheckinTimer();
    // Lets the counts below cover the periodic check-ins alone, without the initial one.
    server.reset();

    nextAnswer(answer(120));
    tick(60s);
    // While this answer was handled, the cached one still said 60, which is the interval already
    // in use.
    EXPECT_EQ(reporter->currentRefreshInterval(), 60.0);  // the changed answer is only cached
    nextAnswer(answer(120));
    tick(60s);
    // Now the cached answer says 120. The last step of tick has run the block on the main queue
    // that re-arms the timer, so the scheduling line is already there.
    EXPECT_EQ(reporter->currentRefreshInterval(), 120.0);
    EXPECT_EQ(linesOf(OSLogType::info).back(),
              "Checkin Reporter: Scheduling Checkin timer for 120.0 seconds. Is rapid checkin false");
    nextAnswer(answer(120));
    tick(60s);
    // The timer was re-armed at 120 seconds and is due at 240. The clock stands at 180, where the
    // old interval of 60 would have given a third request.
    EXPECT_EQ(server.requests().size(), 2u);  // the new timer waits 120 seconds
    tick(60s);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(CheckinReporterTest, RapidCheckinsComeEveryFiveSecondsBesideTheNormalTimerUntilTheSixtiethTick) {
    server.loadState(Json{{"checkin", answer()}}.dump());
    reporter->restartCheckinTimer();
    // The callback runs before the step, so the rapid timer starts with the clock at 1 and first
    // fires at 6.
    const auto seconds = checkinSeconds(400, [&](int second) {
        if (second == 1) reporter->startRapidCheckin();
    });
    // Rapid ticks at 6, 11, ..., 296; the sixtieth, at 301, ends the mode without a check-in.
    // The normal timer goes on at 30, 60, ... as it was started.
    std::vector<int> expected;
    for (int second = 1; second <= 400; ++second) {
        const bool rapid = second > 1 && second < 301 && (second - 1) % 5 == 0;
        if (rapid || second % 30 == 0) expected.push_back(second);
    }
    // That makes 59 rapid check-ins and 13 normal ones. They never share a second: the rapid ones
    // leave a remainder of 1 when divided by 5, the normal ones none.
    EXPECT_EQ(seconds, expected);
    EXPECT_FALSE(reporter->isRapidCheckinRunning());
}

// Any user's application asked every three seconds: each request restarted the timer, so none of
// them, and no normal tick either, ever came, and each one bought five more minutes of rapid mode.
TEST_F(CheckinReporterTest, RapidCheckinRequestedAgainWhileArmedNeitherReArmsNorDelaysTheNormalCheckin) {
    server.loadState(Json{{"checkin", answer()}}.dump());
    reporter->restartCheckinTimer();
    const auto seconds = checkinSeconds(400, [&](int second) {
        // Asks at 1, 4, 7 and so on up to 97, 33 times in all. The first request arms the timer,
        // and the other 32 find it valid and are turned away.
        if (second >= 1 && second <= 97 && (second - 1) % 3 == 0) reporter->startRapidCheckin();
    });
    // The same seconds as for a single request: the repeated ones must neither shift the rapid
    // ticks, nor move their end at 301, nor hold back the normal check-ins.
    std::vector<int> expected;
    for (int second = 1; second <= 400; ++second) {
        const bool rapid = second > 1 && second < 301 && (second - 1) % 5 == 0;
        if (rapid || second % 30 == 0) expected.push_back(second);
    }
    EXPECT_EQ(seconds, expected);
    int armed = 0;
    for (const auto& line : linesOf(OSLogType::info))
        armed += line == "Checkin Reporter: Scheduling Checkin timer for 5.0 seconds. Is rapid checkin true";
    // The scheduling line is written each time a timer is made, so its count shows how often the
    // rapid timer was armed.
    EXPECT_EQ(armed, 1);
}

// A rapid mode asked for before periodic reporting runs, or after it stopped, would check in for
// an agent that does not.
TEST_F(CheckinReporterTest, RapidCheckinIsSkippedWhilePeriodicReportingIsNotRunning) {
    server.loadState(Json{{"checkin", answer()}}.dump());
    // Neither the flag nor the normal timer is set yet, so the request is only logged.
    reporter->startRapidCheckin();
    EXPECT_FALSE(reporter->isRapidCheckinRunning());
    reporter->restartCheckinTimer();
    reporter->startRapidCheckin();
    EXPECT_TRUE(reporter->isRapidCheckinRunning());
    reporter->stopCheckinTimer();
    EXPECT_FALSE(reporter->isRapidCheckinRunning());
    reporter->startRapidCheckin();
    EXPECT_FALSE(reporter->isRapidCheckinRunning());
    // A timer that outlived the stop would show up here: a rapid one within 5 seconds, the normal
    // one within 30.
    EXPECT_TRUE(checkinSeconds(60).empty());
    EXPECT_EQ(linesOf(OSLogType::info).back(),
              "Checkin Reporter: Periodic reporting is not running. Rapid checkin skipped");
}

TEST_F(CheckinReporterTest, AnAnswerArrivingAfterTheStopIsDroppedAndAFailureTellsTheOwner) {
    reporter->restartCheckinTimer();
    // The delay passes in real time, unlike the manual clock, and leaves room to stop the reporter
    // while the request is still waiting.
    server.script(Json{{"endpoint", "checkin"}, {"delayMs", 300}, {"body", answer().dump()}}.dump());
    // These steps stand in for tick, which would wait for the check-in to end and so leave no
    // moment for the stop.
    clock->advance(30s);
    drainMainQueue();
    reporter->sendingSyncQueue().sync([] {});  // the check-in has started
    reporter->stopCheckinTimer();              // while the request waits for its answer
    // The in-progress flag has to fall for a dropped answer too, or every later check-in would be
    // skipped.
    ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isCheckinInProgress(); }));
    reporter->sendingSyncQueue().sync([] {});
    EXPECT_EQ(linesOf(OSLogType::info).back(),
              "Checkin Reporter: Reporting stopped, ignoring checkin response");
    // A dropped answer is no failure either, so checkinFailed is missing along with
    // checkinReceived.
    EXPECT_TRUE(owner->takeCalls().empty());

    // The dropped answer was not cached, so the restart falls back on the default interval, and 30
    // seconds bring the next check-in.
    reporter->restartCheckinTimer();
    server.scriptAnswer("checkin", 500, "down");
    tick(30s);
    EXPECT_EQ(owner->takeCalls(), std::vector<std::string>{"checkinFailed"});
    EXPECT_EQ(
        linesOf(OSLogType::error).back(),
        "Checkin Reporter: Error sending checkin request. '127.0.0.1' Bad status code received from server "
        "500. With data: down");
}

}  // namespace
}  // namespace qm
