/*
 * Exercises the approval fetch in two settings. The fixture's tests run the default network layer
 * against a local server process, script its replies and read back the requests it recorded. The
 * cancellation tests pass in a scripted network object instead, so that a fetch can be held inside
 * its queue call or cancelled from within an acknowledgement. Most checks pair the returned list
 * with the acknowledged ids, since an entry that is acknowledged but not returned must turn up in
 * a later fetch.
 */
#include "ui-agent/ApprovedNotificationsManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/server/QMHttpTransport.h"
#include "shared/server/QMNetworkRequest.h"
#include "tests/server/TestServerProcess.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {
namespace approved_polling_tests {

using qm::test::TestServerProcess;

// 2025-06-15 is "now" on the manual clock.
constexpr const char* future = "2030-01-01T00:00:00";
constexpr const char* past = "2020-01-01T00:00:00";

// The JSON is joined without escaping, so payload and expiry must hold no quotes or backslashes.
// In these tests type 1 comes back as execute and type 2 as elevation.
std::string entry(int queueId, const std::string& payload, const std::string& expiry, int type = 1) {
    return R"({"trayPushNotificationQueueId": )" + std::to_string(queueId) +
           R"(, "username": "ann", "notification": "Approved", "notificationType": )" + std::to_string(type) +
           R"(, "payload": ")" + payload + R"(", "expiry": ")" + expiry + R"(", "frequencyInHours": 0})";
}

// Gives the ids in the order of the server's request list. The id is whatever follows the prefix,
// so a recorded path must be at least as long as the prefix or substr throws.
std::vector<std::string> acknowledgedIds(const TestServerProcess& server) {
    std::vector<std::string> ids;
    const std::string prefix = "/api/TrayPushNotification/UpdateLastTrayReceived/";
    for (const auto& request : server.requests())
        if (request.endpoint == "trayReceived") ids.push_back(request.path.substr(prefix.size()));
    return ids;
}

ApprovedNotification approved(std::string path, QMNotificationType type = QMNotificationType::execute) {
    return {std::move(path), type};
}

// Members are built in declaration order and destroyed in reverse: the manual clock and the
// recording logger are in place before the server, storage and manager exist, and stay until those
// are gone. The manager gets no network layer or formatter and so builds its own defaults.
class ApprovedPollingTest : public ::testing::Test {
  protected:
    ApprovedPollingTest() {
        storage->setCustomApiServer(server.httpBaseUrl());
        storage->setComputerRegisterInfo({"computer-7", "key-7"});
    }

    // The separator goes before each entry but the first, so an empty list still gives valid JSON
    // with an empty array.
    void queue(const std::vector<std::string>& entries) {
        std::string list = "[";
        for (size_t index = 0; index < entries.size(); ++index) list += (index ? ", " : "") + entries[index];
        server.loadState(R"({"trayQueue": )" + list + "]}");
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    TestServerProcess server;
    std::shared_ptr<SessionStorage> storage = std::make_shared<SessionStorage>(std::nullopt);
    ApprovedNotificationsManager manager{storage, nullptr, nullptr, clock};
};

TEST_F(ApprovedPollingTest, AnEmptyQueueGivesNothingAndAcknowledgesNothing) {
    queue({});
    EXPECT_TRUE(manager.getApprovedNotifications().empty());
    // The queue read is the sole request, and its path ends in the computer id that the fixture
    // registered.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/TrayPushNotification/GetTrayQueue/computer-7");
    EXPECT_TRUE(acknowledgedIds(server).empty());
}

TEST_F(ApprovedPollingTest, ExpiredEntriesAreDroppedButEveryEntryIsAcknowledged) {
    // Four cases: a date ahead, a date behind, no date and an unreadable date. The last two yield
    // no expiry to compare with and are therefore kept.
    queue({entry(11, "/Applications/A.app", future), entry(12, "/b/expired", past),
           entry(13, "/c/no-expiry", ""), entry(1234567, "/d/malformed", "tomorrow", 2)});

    EXPECT_EQ(manager.getApprovedNotifications(),
              (std::vector<ApprovedNotification>{approved("/Applications/A.app"), approved("/c/no-expiry"),
                                                 approved("/d/malformed", QMNotificationType::elevation)}));
    // Id 12 is here although its entry was dropped: acknowledging does not depend on the expiry.
    EXPECT_EQ(acknowledgedIds(server), (std::vector<std::string>{"11", "12", "13", "1234567"}));
    const auto debug = logger->messages("debug");
    EXPECT_NE(
        std::find(debug.begin(), debug.end(),
                  "ApprovedNotifications: Expiration date 2020-01-01 00:00:00 +0000 has expired for file "
                  "/b/expired"),
        debug.end());
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "ApprovedNotifications: Updating approved database..."),
              4);
}

TEST_F(ApprovedPollingTest, AnExpiryExactlyNowHasExpired) {
    // These seconds are the same instant as the expiry text, so now equals the expiry and the
    // manager's strictly-later test fails.
    clock->setNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'893'456'000)));  // 2030-01-01
    queue({entry(1, "/now", future)});
    EXPECT_TRUE(manager.getApprovedNotifications().empty());
    EXPECT_EQ(acknowledgedIds(server), (std::vector<std::string>{"1"}));
}

TEST_F(ApprovedPollingTest, AFailedAcknowledgementThrowsAndTheAcknowledgedApprovalComesWithTheNextFetch) {
    queue({entry(1, "/first", future), entry(2, "/second", future), entry(3, "/third", future)});
    // The first acknowledgement passes and the second gets a 500. The fetch stops there, so the
    // third entry is not attempted.
    server.script(R"([{"endpoint": "trayReceived"}, {"endpoint": "trayReceived", "status": 500}])");

    EXPECT_ANY_THROW(manager.getApprovedNotifications());
    // The server keeps the unacknowledged entries and sends them again.
    EXPECT_EQ(acknowledgedIds(server), (std::vector<std::string>{"1", "2"}));

    // Entry 1 is missing from this queue, so its approval can come only from the manager's kept
    // list, which is placed first.
    queue({entry(2, "/second", future), entry(3, "/third", future)});
    EXPECT_EQ(
        manager.getApprovedNotifications(),
        (std::vector<ApprovedNotification>{approved("/first"), approved("/second"), approved("/third")}));
    // Once only.
    queue({});
    EXPECT_TRUE(manager.getApprovedNotifications().empty());
}

TEST_F(ApprovedPollingTest, AnExpiredEntryIsNotKeptForTheNextFetch) {
    // Entry 1 is acknowledged before entry 2 fails. Had the expired entry been kept, the empty
    // queue below would return it.
    queue({entry(1, "/expired", past), entry(2, "/fails", future)});
    server.script(R"([{"endpoint": "trayReceived"}, {"endpoint": "trayReceived", "status": 500}])");
    EXPECT_ANY_THROW(manager.getApprovedNotifications());
    queue({});
    EXPECT_TRUE(manager.getApprovedNotifications().empty());
}

TEST_F(ApprovedPollingTest, AnUnreachableServerIsThrownToTheCaller) {
    // Nothing is expected to listen on this port, so the connection itself fails. That error is
    // not of the cancelled kind and passes through unchanged.
    storage->setCustomApiServer("http://127.0.0.1:1/");
    EXPECT_THROW(manager.getApprovedNotifications(), QMTransportError);
}

// A network layer whose queue call waits until its token is cancelled, as a
// slow server would, and whose acknowledgements can cancel the fetch.
class ScriptedNetwork : public QMNetworkRequest {
  public:
    std::vector<QMApprovedFile> sendApproveNotifications(const std::string&, const std::string&,
                                                         const std::string&,
                                                         const QMCancellationToken& cancel) override {
        std::unique_lock lock(mutex);
        // Calls are numbered from 1, so a blockingCall of 0 blocks none. The notification lets a
        // test wait until a fetch has got this far.
        const int call = ++calls;
        changed.notify_all();
        if (call != blockingCall) return entries;
        // The token runs its handlers under its own lock, and the handler
        // takes this one: the registration is made and ended without it.
        lock.unlock();
        auto registration = cancel.onCancel([this] {
            // Taking the mutex before notifying closes the gap between the waiter's test of its
            // condition and its sleep, in which a wakeup would be lost.
            std::lock_guard inner(mutex);
            changed.notify_all();
        });
        lock.lock();
        // The condition is tested before sleeping, so a token that was cancelled earlier does not
        // block here.
        changed.wait(lock, [&] { return cancel.isCancelled(); });
        // Locals are destroyed in reverse order, the registration before the lock. Without this
        // unlock the registration would end while the mutex is still held.
        lock.unlock();
        throw QMTransportError(QMTransportError::Kind::cancelled, "cancelled");
    }
    void sendUpdateApproveDatabase(const std::string&, const std::string& queueId, const std::string&,
                                   const std::string&, const QMCancellationToken&) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            acknowledged.push_back(queueId);
            // The hook is copied and run after the unlock, because it may replace onAcknowledge
            // while it is running or call back into the manager.
            hook = onAcknowledge;
        }
        if (hook) hook();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int blockingCall = 0;
    std::vector<QMApprovedFile> entries;
    std::vector<std::string> acknowledged;
    std::function<void()> onAcknowledge;
};

// Leaves the expiry at its default, which the manager treats as not expired.
QMApprovedFile file(int queueId, std::string payload) {
    QMApprovedFile entry;
    entry.trayPushNotificationQueueId = queueId;
    entry.notificationType = QMNotificationType::execute;
    entry.payload = std::move(payload);
    return entry;
}

TEST(ApprovedPollingCancellation, ANewCallCancelsTheRunningFetchWhoseCallerGetsAnEmptyList) {
    const auto network = std::make_shared<ScriptedNetwork>();
    // Only the first queue call waits; the second returns the entries at once.
    network->blockingCall = 1;
    network->entries = {file(5, "/a"), file(6, "/b")};
    ApprovedNotificationsManager manager(std::make_shared<SessionStorage>(std::nullopt), network);

    auto first = std::async(std::launch::async, [&] { return manager.getApprovedNotifications(); });
    {
        std::unique_lock lock(network->mutex);
        // Makes sure the background fetch is the one inside the blocking call. Without this wait,
        // the call below could become number 1 and hang.
        ASSERT_TRUE(
            network->changed.wait_for(lock, std::chrono::seconds(30), [&] { return network->calls == 1; }));
    }
    // Starting this fetch cancels the first one's token, which wakes the blocked queue call.
    EXPECT_EQ(manager.getApprovedNotifications(),
              (std::vector<ApprovedNotification>{approved("/a"), approved("/b")}));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(first.get().empty());
}

TEST(ApprovedPollingCancellation, ACancellationMidListKeepsTheAcknowledgedApprovalsForTheNextFetch) {
    const auto network = std::make_shared<ScriptedNetwork>();
    network->entries = {file(5, "/a"), file(6, "/b"), file(7, "/c")};
    ApprovedNotificationsManager manager(std::make_shared<SessionStorage>(std::nullopt), network);
    network->onAcknowledge = [&] {
        // The hook clears itself and so cancels once. The manager's check after acknowledging
        // entry 5 then ends the fetch before entry 6 is sent.
        network->onAcknowledge = nullptr;
        manager.cancel();
    };

    EXPECT_TRUE(manager.getApprovedNotifications().empty());
    EXPECT_EQ(network->acknowledged, (std::vector<std::string>{"5"}));

    // As a server would, the queue now lacks entry 5, so its approval must come from the kept
    // list.
    network->entries = {file(6, "/b"), file(7, "/c")};
    EXPECT_EQ(manager.getApprovedNotifications(),
              (std::vector<ApprovedNotification>{approved("/a"), approved("/b"), approved("/c")}));
    EXPECT_EQ(network->acknowledged, (std::vector<std::string>{"5", "6", "7"}));
}

}  // namespace approved_polling_tests
}  // namespace qm::uiagent
