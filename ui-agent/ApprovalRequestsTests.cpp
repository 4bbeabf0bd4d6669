/*
 * Runs the approval flows against a real test server process and checks the requests received, the
 * alerts shown and the calls made to a recording delegate. Time for the retries comes from a
 * manual clock, while waits for other threads use condition variables with a real time limit. The
 * fixture wires storage, finder, network and queues together, and a derived fixture rebuilds the
 * object under test for the polling tests. Checks that something did not happen come after a wait
 * that shows the flow has got far enough.
 */
#include "ui-agent/ApprovalRequests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMServerFinder.h"
#include "shared/server/QMServerSettings.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "ui-agent/ApprovedNotificationsManager.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/testing/RecordingApprovalRequestsDelegate.h"

namespace qm::uiagent {
namespace approval_requests_tests {

using approval_testing::RecordingApprovalRequestsDelegate;
using nlohmann::json;
using qm::test::TestServerProcess;
using namespace std::chrono_literals;

// Real time, unlike the manual clock that drives the retries. A passing test goes on as soon as
// its condition holds, so the length matters only on failure.
constexpr auto bound = 30s;

// Lets a test block until alerts have arrived from the queue's thread. The base class records the
// alert before the count rises, so a woken test finds it in the list.
class WaitingAlertPresenter : public qm::test::RecordingAlertPresenter {
  public:
    void present(const Alert& alert) override {
        RecordingAlertPresenter::present(alert);
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Counts from the start of the test, not from the previous wait: after one alert, waiting for
    // the next means passing 2. Returns false when the time limit passes.
    bool waitForAlerts(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_ = 0;
};

// Keeps the real finder's choice of servers and adds a record of the marks. The real marking runs
// first, so a test woken by a mark knows that the finder has already taken it in.
class RecordingServerFinder : public QMServerFinder {
  public:
    using QMServerFinder::QMServerFinder;
    void markAsOffline(const std::string& apiServerName) override {
        QMServerFinder::markAsOffline(apiServerName);
        std::lock_guard lock(mutex_);
        marked_.push_back(apiServerName);
        changed_.notify_all();
    }
    // Returns a copy made under the lock, since a retry may add a mark while the test reads.
    std::vector<std::string> marked() {
        std::lock_guard lock(mutex_);
        return marked_;
    }
    bool waitForMarks(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return marked_.size() >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> marked_;
};

NotificationFileInfo blockedFile(const std::string& path, const std::string& sha256Hex) {
    return NotificationFileInfo("app-1", "policy-1", "Policy", "Blocked", path, path, "ann",
                                "2026-12-15 08:00:00", "", "", MD5Hash(),
                                SHA256Hash::fromHexStr(sha256Hex).value(), std::nullopt, {}, false, true,
                                false, true, QMPolicyActionId::denyWithRequest, QMEventActionType::none);
}

// 64 hex digits stand for the 32 bytes of a SHA-256. The upload test compares the header with this
// very string, so the upper case matters. Braces instead of parentheses would build a
// two-character string.
const std::string sha256Hex(64, 'A');

// Member order matters here. The clock, logger and presenter are put in place before the objects
// that use them, and the object under test comes last, so it is destroyed first and waits for its
// tasks while the server and the delegate still exist.
class ApprovalRequestsTest : public ::testing::Test {
  protected:
    static std::shared_ptr<const QMServerSettings> settingsFor(const TestServerProcess& server) {
        QMServerSettings settings;
        settings.apiHost = "127.0.0.1:" + std::to_string(server.httpsPort());
        settings.uploadHost = settings.apiHost;
        settings.caFile = server.caFile().string();
        return std::make_shared<const QMServerSettings>(settings);
    }

    ApprovalRequestsTest() {
        storage->setComputerRegisterInfo({"computer-7", "key-7"});
        // Requests must go to the custom server, not to the current API server.
        storage->setApiServer("http://127.0.0.1:1/");
        storage->setCustomApiServer(server.httpsBaseUrl());
        // Looks up the address when called, so the recorded "settings" call shows what the storage
        // held at the hand-over rather than at set-up.
        delegate->currentRequestEmail = [storage = storage] {
            return storage->uiAgentSettings().requestEmail;
        };
    }

    // Takes what has arrived so far without waiting. An empty result proves something only once
    // the flow in question is known to be over.
    std::vector<qm::test::RecordedRequest> requestsTo(const std::string& endpoint) const {
        std::vector<qm::test::RecordedRequest> matching;
        for (const auto& request : server.requests())
            if (request.endpoint == endpoint) matching.push_back(request);
        return matching;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<WaitingAlertPresenter> presenter = std::make_shared<WaitingAlertPresenter>();
    AlertDialogs::Scoped scopedPresenter{presenter};
    TestServerProcess server{TestServerProcess::Options::withHttps()};
    // Needs the running server, whose port goes into the settings, so it has to follow it.
    ScopedServerSettings scopedSettings{settingsFor(server)};
    std::shared_ptr<RecordingServerFinder> finder = std::make_shared<RecordingServerFinder>(clock);
    std::shared_ptr<SessionStorage> storage =
        std::make_shared<SessionStorage>(UIAgentSettings{"old@example.com", "hash-1"}, finder);
    std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>();
    std::shared_ptr<RecordingApprovalRequestsDelegate> delegate =
        std::make_shared<RecordingApprovalRequestsDelegate>();
    // An ordinary named queue in place of the main queue, so alerts are delivered without an event
    // loop in the test.
    DispatchQueue mainQueue{"test.approval-requests.main"};
    std::unique_ptr<ApprovalRequests> requests = std::make_unique<ApprovalRequests>(
        storage, delegate, network,
        std::make_shared<ApprovedNotificationsManager>(storage, network, nullptr, clock), mainQueue,
        DispatchQueue("test.approval-requests.work", DispatchQueue::Kind::concurrent));
};

TEST_F(ApprovalRequestsTest, ARejectedAccessRequestUploadsNothingAlertsAndStillHandsTheEmailToTheAgent) {
    server.scriptAnswer("permissionRequest", 500, "\"refused\"");
    requests->sendRequestAccess(blockedFile("/Applications/Blocked.app", sha256Hex), "new@example.com",
                                "Needed", true);

    ASSERT_TRUE(presenter->waitForAlerts(1));
    const auto alert = presenter->alerts().at(0);
    EXPECT_EQ(alert.title, "Error sending Request Access");
    EXPECT_EQ(alert.style, AlertStyle::critical);
    EXPECT_FALSE(alert.informativeText.empty());
    // The alert comes once the request's task has ended: no upload can follow.
    EXPECT_EQ(server.waitForRequests(1).size(), 1u);
    EXPECT_TRUE(requestsTo("upload").empty());

    // The hand-over is a task of its own on a concurrent queue and may end before or after the
    // alert, so it needs its own wait.
    ASSERT_TRUE(delegate->waitForCalls(1));
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"settings new@example.com"}));
    // The address is replaced and the other setting keeps its value, which shows that the stored
    // settings are updated rather than rebuilt.
    EXPECT_EQ(storage->uiAgentSettings(), (UIAgentSettings{"new@example.com", "hash-1"}));
}

// A refusal with an empty answer ended the alert on "With data:" and nothing:
// both requests' alerts end on the status then, and keep a given answer.
TEST_F(ApprovalRequestsTest, ARefusalsAlertEndsOnItsStatusWhenTheAnswerIsEmpty) {
    const struct {
        std::string answer;
        std::string ending;
    } cases[] = {
        {"", "Bad status code received from server 500."},
        {"\"refused\"", "Bad status code received from server 500. With data: \"refused\""},
    };
    // Runs across both loops: two answers for two kinds of request make four alerts, and the
    // newest is at shown - 1. Waiting in each round keeps an alert matched to its request.
    std::size_t shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        for (const bool selfApprove : {false, true}) {
            server.scriptAnswer("permissionRequest", 500, c.answer);
            if (selfApprove)
                requests->sendSelfApproveRequest(blockedFile("/Applications/Blocked.app", sha256Hex));
            else
                requests->sendRequestAccess(blockedFile("/Applications/Blocked.app", sha256Hex),
                                            "new@example.com", "Needed", false);
            ASSERT_TRUE(presenter->waitForAlerts(++shown));
            const std::string text = presenter->alerts().at(shown - 1).informativeText;
            // Compares the end alone: an empty answer must leave nothing after the status, and a
            // given one must come last.
            EXPECT_TRUE(text.ends_with(c.ending)) << text;
        }
    }
}

TEST_F(ApprovalRequestsTest, AnAcceptedAccessRequestUploadsTheCopyWithItsHashAndRequestId) {
    qm::test::TemporaryDirectory folder;
    const auto file = folder.path() / "blocked tool";
    // The length is explicit because the content holds a zero byte: 1 + 3 + 1 + 7 = 12, where a
    // plain C string would stop after 4. The literal is split because the E of ELF would otherwise
    // be read as part of the hex escape. The temporary stream closes the file at the end of the
    // statement, before the upload reads it.
    std::ofstream(file, std::ios::binary) << std::string(
        "\x7f"
        "ELF\x00payload",
        12);
    // Gives the accepted request a known id, which the upload must then carry in its RequestId
    // header.
    server.loadState(R"({"permissionRequest": {"approvalRequestId": "req-42", "isBuiltIn": false}})");

    requests->sendRequestAccess(blockedFile(file.string(), sha256Hex), "new@example.com", "Needed", true);

    // The order is fixed even on a concurrent queue, because the upload follows the request in the
    // same task and needs the id from its answer.
    const auto received = server.waitForRequests(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].endpoint, "permissionRequest");
    EXPECT_EQ(received[1].endpoint, "upload");
    EXPECT_EQ(received[1].header("Sha256"), sha256Hex);
    EXPECT_EQ(received[1].header("RequestId"), "req-42");
    EXPECT_EQ(received[1].body, std::string("\x7f"
                                            "ELF\x00payload",
                                            12));
    ASSERT_TRUE(delegate->waitForCalls(1));
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"settings new@example.com"}));
}

TEST_F(ApprovalRequestsTest, AFailedUploadAlertsWhileTheRequestStands) {
    qm::test::TemporaryDirectory folder;
    // The folder exists but the file "gone" was not created, so the request is accepted and the
    // upload then fails on the file. The server sees one request and no upload.
    requests->sendRequestAccess(blockedFile((folder.path() / "gone").string(), sha256Hex), "a@example.com",
                                "", true);
    ASSERT_TRUE(presenter->waitForAlerts(1));
    EXPECT_EQ(presenter->alerts().at(0).title, "Error sending Request Access");
    ASSERT_EQ(server.waitForRequests(1).size(), 1u);
    EXPECT_EQ(server.requests()[0].endpoint, "permissionRequest");
}

TEST_F(ApprovalRequestsTest, TheReasonTravelsAsBase64OfItsUtf8Bytes) {
    // The first reason has 17 characters but 24 bytes in UTF-8: 13 ASCII ones, 2 for ö, 3 for the
    // dash and 3 for each of the two last characters. Base64 makes 32 characters of them. An empty
    // reason stays empty.
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {"Bitte öffnen – 日本", "Qml0dGUgw7ZmZm5lbiDigJMg5pel5pys"},
        {"", ""},
        {"Needed for work", "TmVlZGVkIGZvciB3b3Jr"},
    };
    size_t sent = 0;
    for (const auto& reason : cases) {
        requests->sendRequestAccess(blockedFile("/bin/tool", sha256Hex), "ann@example.com", reason.message,
                                    false);
        // Waiting for the running total before the next reason is sent makes the last request
        // received the one of this round.
        const auto received = server.waitForRequests(++sent);
        ASSERT_EQ(received.size(), sent) << reason.message;
        const auto& request = received.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/Request/Approval");
        const auto body = json::parse(request.body);
        EXPECT_EQ(body["requestorReason"], reason.expected) << reason.message;
        EXPECT_EQ(body["requestorEmailAddress"], "ann@example.com");
        EXPECT_EQ(body["sendNotification"], true);
        EXPECT_EQ(body["isSelfApproval"], false);
    }
}

// The copy goes only with an accepted request that asked for it. The flows
// run one after another here: once the second request's alert is shown, the
// first flow is over, and an upload of it would have reached the server.
TEST_F(ApprovalRequestsTest, AnAcceptedRequestWithoutACopyUploadsNothing) {
    qm::test::TemporaryDirectory folder;
    const auto file = folder.path() / "blocked tool";
    std::ofstream(file, std::ios::binary) << "payload";
    // Replaces the fixture's object by one on a serial queue, where the second request cannot
    // start until the first flow has ended.
    requests = std::make_unique<ApprovalRequests>(
        storage, delegate, network,
        std::make_shared<ApprovedNotificationsManager>(storage, network, nullptr, clock), mainQueue,
        DispatchQueue("test.approval-requests.serial-work"));

    // This file exists, so a copy sent by mistake would reach the server instead of failing
    // unseen.
    requests->sendRequestAccess(blockedFile(file.string(), sha256Hex), "ann@example.com", "Needed", false);
    // The missing file makes this flow end in an alert, which serves as the signal that both flows
    // are through.
    requests->sendRequestAccess(blockedFile((folder.path() / "gone").string(), sha256Hex), "ann@example.com",
                                "", true);

    ASSERT_TRUE(presenter->waitForAlerts(1));
    EXPECT_EQ(requestsTo("permissionRequest").size(), 2u);
    EXPECT_TRUE(requestsTo("upload").empty());
    EXPECT_EQ(presenter->alerts().size(), 1u) << "only the missing copy's upload failed";
}

TEST_F(ApprovalRequestsTest, ASelfApprovalSendsNoReasonNorAddressAndAFailedOneAlerts) {
    requests->sendSelfApproveRequest(blockedFile("/bin/tool", sha256Hex));
    const auto received = server.waitForRequests(1);
    ASSERT_EQ(received.size(), 1u);
    const auto body = json::parse(received[0].body);
    EXPECT_EQ(body["requestorReason"], "");
    EXPECT_EQ(body["requestorEmailAddress"], "");
    EXPECT_EQ(body["sendNotification"], true);
    EXPECT_EQ(body["isSelfApproval"], true);

    // Scripted after the first request has been received, so that the refusal meets the second
    // one.
    server.scriptAnswer("permissionRequest", 500, "\"refused\"");
    requests->sendSelfApproveRequest(blockedFile("/bin/tool", sha256Hex));
    ASSERT_TRUE(presenter->waitForAlerts(1));
    EXPECT_EQ(presenter->alerts().at(0).title, "Error sending Self-Approve request");
    EXPECT_EQ(presenter->alerts().at(0).style, AlertStyle::critical);
    EXPECT_EQ(server.waitForRequests(2).size(), 2u);
    // Self-approval stores no address and hands no settings over. Building the request also goes
    // through the delegate but does not appear in this list.
    EXPECT_TRUE(delegate->calls().empty());
}

// Polling needs a storage without a custom server, so the object under test is built again here.
// The base constructor has already run and made one with the other storage, which has no tasks
// yet.
class ApprovedRefreshTest : public ApprovalRequestsTest {
  protected:
    ApprovedRefreshTest() {
        // No custom server: the poll follows the current API server through the failover.
        plain->setComputerRegisterInfo({"computer-7", "key-7"});
        plain->setApiServer(failing("one"));
        // The second value is the server's cost. With 1, 2 and 3 the finder's choice is
        // predictable: one, then two, then three.
        finder->updateApiServers({{failing("one"), 1}, {failing("two"), 2}, {failing("three"), 3}});
        server.loadState(R"({"trayQueue": [)" + entry(1, "/a") + ", " + entry(2, "/b") + ", " +
                         entry(3, "/c") + "]}");
        // Three failures, one for each server name. The fourth poll gets the three queue entries
        // loaded above.
        server.scriptAnswer("trayQueue", 500, "\"unavailable\"", 3);
        requests.reset();
        requests = std::make_unique<ApprovalRequests>(
            plain, delegate, network,
            std::make_shared<ApprovedNotificationsManager>(plain, network, nullptr, clock), mainQueue,
            DispatchQueue("test.approval-requests.work", DispatchQueue::Kind::concurrent));
    }

    // Distinct server names that all reach the test server, whose first
    // three answers to the poll fail.
    std::string failing(const std::string& name) const { return server.httpBaseUrl() + name + "/"; }
    // The path goes into the JSON as it is, so it must not contain quotes or backslashes. The
    // notification type 1 comes back in the delegate's calls as "approved /a 1".
    static std::string entry(int id, const std::string& path) {
        return R"({"trayPushNotificationQueueId": )" + std::to_string(id) +
               R"(, "username": "ann", "notification": "Approved", "notificationType": 1, "payload": ")" +
               path + R"(", "expiry": "", "frequencyInHours": 0})";
    }

    // Shares the finder with the base fixture. It is destroyed before the base members, but the
    // object under test holds a shared pointer that keeps it alive.
    std::shared_ptr<SessionStorage> plain = std::make_shared<SessionStorage>(UIAgentSettings{}, finder);
};

TEST_F(ApprovedRefreshTest, FailingServersAreMarkedOfflineInTurnAndRetriedEveryFiveSeconds) {
    requests->refreshApprovedNotifications();
    // With all three marked the finder forgets its marks and starts again at the cheapest.
    const std::vector<std::string> chosen = {failing("two"), failing("three"), failing("one")};
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        // The retry's deadline is taken before the server is marked, so once the mark is seen the
        // clock can move without shifting it.
        ASSERT_TRUE(finder->waitForMarks(attempt));
        // One millisecond short of the delay: after the first failure the server must still have
        // seen one poll. The next millisecond completes 5000 and releases the retry, so the polls
        // fall at 0, 5, 10 and 15 seconds.
        clock->advance(4999ms);
        EXPECT_EQ(requestsTo("trayQueue").size(), attempt) << "retried before five seconds";
        clock->advance(1ms);
    }
    EXPECT_EQ(finder->marked(), (std::vector<std::string>{failing("one"), failing("two"), failing("three")}));

    // The fourth attempt is answered: three items, three tasks, each
    // notifying before it lifts the do-not-show entry.
    ASSERT_TRUE(delegate->waitForCalls(6));
    const auto calls = delegate->calls();
    for (const std::string path : {"/a", "/b", "/c"}) {
        const auto shown = std::find(calls.begin(), calls.end(), "approved " + path + " 1");
        const auto removed = std::find(calls.begin(), calls.end(), "removeDoNotShow " + path);
        ASSERT_NE(shown, calls.end()) << path;
        ASSERT_NE(removed, calls.end()) << path;
        EXPECT_LT(shown, removed) << path;
    }
    const auto debug = logger->messages("debug");
    std::vector<std::string> settings;
    std::copy_if(debug.begin(), debug.end(), std::back_inserter(settings), [](const std::string& line) {
        return line.rfind("Session Storage: Setting API server to ", 0) == 0;
    });
    // Setting up the fixtures may write such lines too, so only the last three are compared. With
    // five lines, indexes 2, 3 and 4 would be checked.
    ASSERT_GE(settings.size(), chosen.size());
    for (size_t index = 0; index < chosen.size(); ++index)
        EXPECT_EQ(settings[settings.size() - chosen.size() + index],
                  "Session Storage: Setting API server to " + chosen[index]);
    // After the third failure the choice came back to the first server, and the successful poll
    // leaves it in place.
    EXPECT_EQ(plain->apiServer(), failing("one"));
    // Four attempts but one log line, because failed attempts return before writing it.
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& line) {
                                return line.rfind("Application Control: Applications approved [", 0) == 0;
                            }),
              1);
}

TEST_F(ApprovedRefreshTest, AWaitingRetryEndsWithTheObject) {
    requests->refreshApprovedNotifications();
    ASSERT_TRUE(finder->waitForMarks(1));
    // Must return although the manual clock stands still, as the destructor does not wait for the
    // retry's deadline. If the first attempt is still busy with the failover, it is counted in the
    // task group and finishes first.
    requests.reset();
    // Far beyond the five-second deadline, so the retry is due and has to find the alive flag
    // cleared. A retry that still ran would add a second poll and a second mark.
    clock->advance(1min);
    EXPECT_EQ(finder->marked().size(), 1u);
    EXPECT_EQ(requestsTo("trayQueue").size(), 1u);
}

}  // namespace approval_requests_tests
}  // namespace qm::uiagent
