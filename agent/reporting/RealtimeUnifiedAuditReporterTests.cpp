/*
 * Drives the live audit reporter with a hand-moved clock and a link that records its batches. The
 * fixture's tick moves the clock one second, lets the main queue run the timer and then waits for
 * the reporter's queue, so a test can look at the batch right after it. The tests cover who sees
 * which records, the JSON of each kind of event, duplicates and empty seconds, starting and
 * stopping, a start racing a stop, and a link that has gone.
 */
#include "agent/reporting/RealtimeUnifiedAuditReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "shared/foundation/QMJSONDecoding.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

using Json = nlohmann::json;

const std::string kHash = std::string(64, 'A');

// No subjects gives no certificate list at all rather than an empty one, and withHash decides
// whether the SHA-256 is kHash or absent.
QMExecutableHashInfo hashInfo(bool withHash, std::vector<std::string> subjects) {
    std::vector<QMCertificateData> certificates;
    for (auto& subject : subjects) certificates.emplace_back(SHA256Hash(), std::move(subject), true);
    return QMExecutableHashInfo(
        std::nullopt, withHash ? std::optional(SHA256Hash::fromHexStrWithoutSizeCheck(kHash)) : std::nullopt,
        std::nullopt, std::nullopt, certificates.empty() ? std::nullopt : std::optional(certificates));
}

// A process event whose fixed texts and numbers come back in the expected JSON below: 4096 as the
// size, /sbin/launchd as the process path and the Editor path as the full path.
QMProcessEvent execution(QMPolicyActionId action, bool monitorOnly, QMExecutableHashInfo info = {},
                         std::vector<std::string> installedBy = {}) {
    return QMProcessEvent("", "access", "Editor", false, action, QMEventActionType::execute, "Block editors",
                          "", "/Applications/Editor.app/Contents/MacOS/Editor", "/sbin/launchd", "", "anna",
                          QMEncryptionStatus::notEncrypted, QMElevationStatus::unknown, {}, 42, 4096,
                          "2025-02-03 04:05:06", std::nullopt, std::nullopt, false, monitorOnly,
                          std::move(info), std::move(installedBy));
}

// Size 77 and user anna. Two calls with the same argument build equal events, which the test of
// duplicates relies on.
QMFileEvent fileWrite(bool monitorOnly) {
    return QMFileEvent("", false, QMPolicyActionId::deny, QMEventActionType::write, "USB read only", "access",
                       "/Volumes/STICK/a.txt", 77, "2025-02-03 04:05:07", "anna", "/usr/bin/cp", 43, "SN1",
                       "USB", QMEncryptionStatus::notEncrypted, monitorOnly);
}

QMNetworkConnectionEvent connection(bool monitorOnly, QMExecutableHashInfo info = {}) {
    return QMNetworkConnectionEvent("", QMPolicyActionId::deny, QMEventActionType::network, "/usr/bin/curl",
                                    "anna", "2025-02-03 04:05:08", "/usr/bin/curl", 44, "No uploads", "net-1",
                                    monitorOnly, "example.com", "93.184.216.34", "443", "10.0.0.2", "50000",
                                    std::move(info));
}

// Keeps the batches in the order they arrive. The reporter calls it on its own queue while the
// test reads on another thread, so every access takes the mutex and received hands out a copy.
class RecordingLink : public RealtimeUnifiedAuditLink {
  public:
    void realtimeUnifiedAuditReceived(const std::string& data) override {
        std::lock_guard lock(mutex);
        batches.push_back(data);
    }
    RealtimeAuditAudience audience() override {
        std::lock_guard lock(mutex);
        return audience_;
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return batches;
    }
    void setAudience(RealtimeAuditAudience audience) {
        std::lock_guard lock(mutex);
        audience_ = std::move(audience);
    }

  private:
    std::mutex mutex;
    std::vector<std::string> batches;
    RealtimeAuditAudience audience_;
};

class RealtimeUnifiedAuditReporterTest : public ::testing::Test {
  protected:
    // Stops the timer while the clock, the link and the log lines it may touch still exist; a test
    // that has already stopped the reporter loses nothing by it.
    void TearDown() override { reporter->stop(); }

    // One second of the audit: the tick's send has run when this returns.
    void tick() {
        // The order matters: the clock makes the timer due, the main queue runs its action, which
        // only queues the send, and the empty sync returns once that send is done.
        clock->advance(1s);
        drainMainQueue();
        reporter->sendingSyncQueue().sync([] {});
    }
    // Needs at least one received batch, since back() on an empty list is undefined.
    Json lastBatch() { return Json::parse(link->received().back()); }
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    std::mutex mutex;
    std::vector<std::string> lines;
    // Declared after the mutex and the lines its log sink writes to, so it is destroyed before
    // them.
    std::shared_ptr<RealtimeUnifiedAuditReporter> reporter = std::make_shared<RealtimeUnifiedAuditReporter>(
        link, clock, [this](OSLogType level, const std::string& message) {
            std::lock_guard lock(mutex);
            lines.push_back((level == OSLogType::error ? "error: " : "") + message);
        });
};

// The feed streamed root's and every other user's executions to whichever
// user's application was at the link: a standard user's application sees
// his own records only, and one whose user has no name sees none.
TEST_F(RealtimeUnifiedAuditReporterTest, AStandardUsersApplicationReceivesOnlyHisOwnRecords) {
    struct Case {
        const char* name;
        RealtimeAuditAudience audience;
        std::vector<std::string> users;
    };
    // The first case uses the default audience, which sees all four users, even the one with an
    // empty name. The last has no user name at all, which is not the same as an empty one: the
    // record of user \"\" is held back too.
    const Case cases[] = {
        {"root or an administrator", {}, {"root", "anna", "bob", ""}},
        {"anna", {false, "anna"}, {"anna"}},
        {"a user the agent cannot name", {false, std::nullopt}, {}},
    };
    reporter->start();
    for (const auto& c : cases) {
        link->setAudience(c.audience);
        // The four events differ only in the user name, which is enough to keep them apart in the
        // set of waiting records.
        for (const char* user : {"root", "anna", "bob", ""}) {
            auto event = execution(QMPolicyActionId::deny, false);
            event.setUsername(user);
            reporter->add(event);
        }
        // A tick in every round empties the set, so no record of one case shows up in the batch of
        // the next.
        tick();
        std::vector<std::string> users;
        for (const auto& record : lastBatch()) users.push_back(record.at("username").get<std::string>());
        EXPECT_EQ(users, c.users) << c.name;
    }
}

TEST_F(RealtimeUnifiedAuditReporterTest, EachKindOfEventFillsTheThirteenKeys) {
    struct Case {
        std::string name;
        std::function<void()> add;
        Json expected;
    };
    // The base record for executions; the other execution cases list only the keys in which they
    // differ from it.
    const Json execution_ = {{"policyName", "Block editors"},
                             {"applicationName", "Editor"},
                             {"processPath", "/sbin/launchd"},
                             {"fullPath", "/Applications/Editor.app/Contents/MacOS/Editor"},
                             {"username", "anna"},
                             {"dateTime", "2025-02-03 04:05:06"},
                             {"sha256", ""},
                             {"certs", ""},
                             {"createdBy", ""},
                             {"size", 4096},
                             {"actionId", 2},
                             {"effectiveAction", 2},
                             {"eventType", 5}};
    // Takes the base by value, so update overwrites keys in a copy and execution_ stays as it is
    // for the next case.
    auto with = [](Json json, const Json& changes) {
        json.update(changes);
        return json;
    };
    // Monitor only does not act alike on all kinds: a denied execution and a denied connection
    // keep actionId 2 but get effectiveAction 1, while the file write keeps 2 in both. Lists are
    // joined with a comma and a space, and a missing hash or list becomes an empty text.
    const Case cases[] = {
        {"denied execution", [&] { reporter->add(execution(QMPolicyActionId::deny, false)); }, execution_},
        {"denied execution, monitor only", [&] { reporter->add(execution(QMPolicyActionId::deny, true)); },
         with(execution_, {{"effectiveAction", 1}})},
        {"hash, two certificates, two installers",
         [&] {
             reporter->add(execution(QMPolicyActionId::permit, false,
                                     hashInfo(true, {"Dev ID: Ann", "Apple Root"}), {"installer", "brew"}));
         },
         with(execution_, {{"sha256", kHash},
                           {"certs", "Dev ID: Ann, Apple Root"},
                           {"createdBy", "installer, brew"},
                           {"actionId", 1},
                           {"effectiveAction", 1}})},
        {"file write, monitor only",
         [&] { reporter->add(fileWrite(true)); },
         {{"policyName", "USB read only"},
          {"applicationName", ""},
          {"processPath", "/usr/bin/cp"},
          {"fullPath", "/Volumes/STICK/a.txt"},
          {"username", "anna"},
          {"dateTime", "2025-02-03 04:05:07"},
          {"sha256", ""},
          {"certs", ""},
          {"createdBy", ""},
          {"size", 77},
          {"actionId", 2},
          {"effectiveAction", 2},
          {"eventType", 14}}},
        {"network connection, monitor only",
         [&] { reporter->add(connection(true, hashInfo(true, {"Curl"}))); },
         {{"policyName", "No uploads"},
          {"applicationName", ""},
          {"processPath", "/usr/bin/curl"},
          {"fullPath", "/usr/bin/curl"},
          {"username", "anna"},
          {"dateTime", "2025-02-03 04:05:08"},
          {"sha256", kHash},
          {"certs", "Curl"},
          {"createdBy", ""},
          {"size", 0},
          {"actionId", 2},
          {"effectiveAction", 1},
          {"eventType", 8}}},
    };
    reporter->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.add();
        tick();
        const Json batch = lastBatch();
        // An assertion that ends the test, because the checks below read batch[0].
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0], c.expected);
        // The record reads back from what it wrote, every key required.
        const auto record = decodeWithFullErrorDescription<RealtimeUnifiedAuditEventInfo>(batch[0].dump());
        // The text is parsed again so that both sides are the same JSON type, which sorts its
        // keys; the order in which they were written plays no part.
        EXPECT_EQ(Json::parse(record.toJSON().dump()), batch[0]);
        // One key stands for the thirteen here: without size, decoding must throw and not fall
        // back to a default.
        Json missing = batch[0];
        missing.erase("size");
        EXPECT_THROW(decodeWithFullErrorDescription<RealtimeUnifiedAuditEventInfo>(missing.dump()),
                     JSONDecoderError);
    }
}

TEST_F(RealtimeUnifiedAuditReporterTest, WhileRunningEverySecondSendsWhatItCollectedOnceEachOrAnEmptyArray) {
    reporter->add(connection(false));  // off: ignored
    reporter->start();
    tick();
    // A second in which nothing was collected still sends a batch, and it is an empty array.
    EXPECT_EQ(lastBatch(), Json::array());
    reporter->add(connection(false));
    reporter->add(connection(false));
    reporter->add(fileWrite(false));
    tick();
    // Three events went in, but the two connections are equal and count once: one connection and
    // one file write.
    EXPECT_EQ(lastBatch().size(), 2u);
    // Equal to the connection already sent, yet it is sent again: duplicates are dropped only
    // within one batch.
    reporter->add(connection(false));
    tick();
    EXPECT_EQ(lastBatch().size(), 1u);
    tick();
    // The middle two batches are compared with themselves, so this checks that there are exactly
    // four batches and that the first and last are empty.
    EXPECT_EQ(link->received(),
              (std::vector<std::string>{"[]", link->received()[1], link->received()[2], "[]"}));
}

TEST_F(RealtimeUnifiedAuditReporterTest, StartAndStopChangeStateOnceAndStopDropsWhatWaits) {
    reporter->stop();  // while off: nothing
    reporter->start();
    reporter->start();
    // One line for three calls: neither the stop while off nor the second start logs anything.
    EXPECT_EQ(logged(), std::vector<std::string>{"Realtime Unified Audit Reporter: Started."});

    reporter->add(connection(false));
    // Waits until the record is in the set; otherwise the stop might run before there is anything
    // to drop.
    reporter->sendingSyncQueue().sync([] {});
    // Called from another thread on purpose, to show that the error is logged and the audit still
    // stops.
    std::thread([&] { reporter->stop(); }).join();
    EXPECT_FALSE(reporter->isRunning());
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "Realtime Unified Audit Reporter: Started.",
                  "error: Realtime Unified Audit Reporter: Internal error. Stop should be called only from "
                  "main thread.",
                  "Realtime Unified Audit Reporter: Stopped.",
              }));
    tick();
    EXPECT_TRUE(link->received().empty());  // the timer is gone

    // Starting again makes a new timer, and its first batch shows whether the old record survived.
    reporter->start();
    tick();
    EXPECT_EQ(link->received(),
              std::vector<std::string>{"[]"});  // the record collected before the stop is gone
}

// The main application's start arrives on the message thread while a stop runs on the main
// thread. However the two interleave, a stopped audit must leave no timer behind: one would send a
// batch every second for the rest of the agent's life.
TEST_F(RealtimeUnifiedAuditReporterTest, AStartRacingAStopNeverLeavesATimerBehindAStoppedAudit) {
    for (int round = 0; round < 3000; ++round) {
        std::atomic<int> ready{0};
        // Both threads count themselves in and spin until the other has arrived, so that start and
        // stop begin as nearly together as possible.
        const auto together = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        std::thread messageThread([&] {
            together();
            reporter->start();
        });
        together();
        reporter->stop();
        messageThread.join();
        reporter->stop();  // whichever came first, the audit is off now
        // The clock has not moved during the race, so a timer left behind can show itself only in
        // the tick that follows: the number of batches must stay the same.
        const size_t sent = link->received().size();
        tick();
        ASSERT_EQ(link->received().size(), sent) << "round " << round;
    }
}

TEST_F(RealtimeUnifiedAuditReporterTest, BatchesForAGoneLinkAreDropped) {
    reporter->start();
    // This was the only strong pointer to the link, as the reporter holds it weakly; from here on
    // its lock gives null.
    link.reset();
    reporter->add(connection(false));
    tick();  // nothing to send to and nothing to crash on
    SUCCEED();
}

}  // namespace
}  // namespace qm
