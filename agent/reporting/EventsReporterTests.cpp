/*
 * Drives the reporter through its real timer, queues and HTTP requests against a local test
 * server, with time moved by hand. Most of the tests add events, advance the clock by one timer
 * interval and compare the paths the server received with those expected. Uploads run on other
 * threads, so the helpers first make sure that a task has started and then turn the main loop
 * until it has ended. Log lines are gathered under a mutex and serve both as results and as a sign
 * of how far an upload has come.
 */
#include "agent/reporting/EventsReporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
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

// Everything but the path is fixed, so two calls with the same path give equal events, which the
// duplicate test relies on.
QMNetworkConnectionEvent connection(const std::string& path) {
    return QMNetworkConnectionEvent("", QMPolicyActionId::permit, QMEventActionType::network, path, "user",
                                    "2025-01-01 00:00:00", "/bin/proc", 10, "net policy", "net-1", false,
                                    "example.com", "93.184.216.34", "443", "10.0.0.2", "50000", {});
}

// Path and action type vary, the type because elevations and other process events obey different
// switches.
QMProcessEvent process(const std::string& path, QMEventActionType type) {
    return QMProcessEvent("", "access", "App", false, QMPolicyActionId::permit, type, "policy", "", path,
                          "/bin/launchd", "", "user", QMEncryptionStatus::notEncrypted,
                          QMElevationStatus::unknown, {}, 20, 100, "2025-01-01 00:00:00", std::nullopt,
                          std::nullopt, false, false, {}, {});
}

// The start time can vary so that repeated writes to one path can be told apart after the upload.
QMFileEvent file(const std::string& path, QMEventActionType type, const std::string& timeStarted = "t") {
    return QMFileEvent("", false, QMPolicyActionId::permit, type, "policy", "access", path, 5, timeStarted,
                       "user", "/bin/writer", 30, std::nullopt, std::nullopt,
                       QMEncryptionStatus::notEncrypted, false);
}

// The fullPath attribute (code 10) of an uploaded record.
std::string fullPathOf(const Json& record) {
    for (const auto& attribute : record.at("A")) {
        if (attribute.at("Key") == 10) return attribute.at("Value").get<std::string>();
    }
    return {};
}

// Members are built in the order of their declaration and destroyed in reverse. The mutex and the
// lines therefore come before the sink that captures the fixture, and the reporter comes last, so
// that it goes before what it logs into.
class EventsReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Address, computer id and key are read from the session at each upload, so setting them
        // here, after the reporter was made, is early enough.
        session->setApiServer(server.httpBaseUrl());
        session->setComputerRegisterInfo({"computer-1", "key-1"});
        reporter->start();
    }
    void TearDown() override {
        reporter->stop();
        // A test that failed while an upload task ran leaves it running, and
        // it logs into this fixture: it must end before the fixture does.
        (void)runMainLoopUntil([&] { return !reporter->isSendingInProgress(); }, 900s);
    }

    std::shared_ptr<SessionStorage> makeSession() {
        SessionStorage::Sources sources;
        sources.bundleVersion = "4.2";
        sources.serverFinder = std::make_shared<QMServerFinder>();
        sources.settings =
            std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
        // The session logs into nothing, so its lines cannot disturb the tests that count or
        // compare the gathered ones.
        sources.log = [](OSLogType, const std::string&) {};
        return std::make_shared<SessionStorage>(std::move(sources));
    }

    // One tick of the upload timer, waiting until the task it started has ended.
    void tick() {
        // The flag is already set when startTick returns if the tick started a task, so waiting
        // for it to clear cannot succeed before the task has begun.
        startTick();
        ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isSendingInProgress(); }, 60s));
    }
    // A tick whose upload task may still run.
    void startTick() {
        // The advance makes the 20-second timer due, draining the main queue runs its action, and
        // the empty sync waits for the block that sets the sending flag. In another order the flag
        // could still be unset on return.
        clock->advance(20s);
        drainMainQueue();
        reporter->sendingSyncQueue().sync([] {});
    }

    // The records of every upload so far, one list per upload.
    std::vector<std::vector<std::string>> uploadedPaths() const {
        std::vector<std::vector<std::string>> uploads;
        // Refused uploads are included too, because the server records a request whatever it
        // answers.
        for (const auto& request : server.requests()) {
            if (request.endpoint != "eventUpload") continue;
            std::vector<std::string> paths;
            for (const auto& record : Json::parse(request.body)) paths.push_back(fullPathOf(record));
            uploads.push_back(std::move(paths));
        }
        return uploads;
    }
    std::vector<std::string> linesOf(OSLogType level) {
        // Upload tasks log from their own threads, so the lines are copied under the lock and
        // compared outside it.
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& [lineLevel, message] : lines)
            if (lineLevel == level) result.push_back(message);
        return result;
    }
    bool hasLine(OSLogType level, const std::string& start) {
        for (const auto& line : linesOf(level))
            if (line.starts_with(start)) return true;
        return false;
    }

    test::TemporarySystemRoot root;
    test::TestServerProcess server;
    ScopedSystemInfoSource computer{std::make_shared<test::FixedSystemInfoSource>("test-mac")};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex mutex;
    std::vector<std::pair<OSLogType, std::string>> lines;
    LogSink log = [this](OSLogType level, const std::string& message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, message);
    };
    std::shared_ptr<SessionStorage> session = makeSession();
    // The fixed UTC zone keeps midnight for deferred writes independent of the machine that runs
    // the tests.
    std::shared_ptr<EventsReporter> reporter =
        std::make_shared<EventsReporter>(std::make_shared<QMNetworkRequest>(), session, clock,
                                         std::make_shared<DeferredWriteManager>(clock, "UTC", log), log);
};

// Each case feeds one event to a fresh reporter and counts what it holds. The two cases with
// application off and elevation on show that an elevation passes on its own switch while an
// execution does not.
TEST_F(EventsReporterTest, TheSwitchesDecideWhichEventsAreCollected) {
    using Switches = std::optional<std::map<ReportEventType, bool>>;
    using T = ReportEventType;
    struct Case {
        Switches switches;  // none: as the reporter starts
        std::string event;
        bool collected;
    };
    const Case cases[] = {
        {std::nullopt, "execute", false},
        {std::nullopt, "read", false},
        {std::nullopt, "network", true},
        {std::map<T, bool>{{T::application, false}, {T::elevation, true}}, "elevate", true},
        {std::map<T, bool>{{T::application, false}, {T::elevation, true}}, "execute", false},
        {std::map<T, bool>{{T::application, true}, {T::elevation, false}}, "elevate", true},
        {std::map<T, bool>{{T::application, true}}, "execute", true},
        {std::map<T, bool>{{T::storage, true}}, "read", true},
        {std::map<T, bool>{{T::storage, false}, {T::application, true}}, "network", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // A new reporter starts with an empty set and the initial switches; its timer is never
        // started, so nothing is uploaded between add and count.
        auto local = std::make_shared<EventsReporter>(std::make_shared<QMNetworkRequest>(), session, clock,
                                                      nullptr, log);
        if (c.switches) local->setEnabledEventTypes(*c.switches);
        if (c.event == "network") local->add(connection("/n"));
        if (c.event == "read") local->add(file("/f", QMEventActionType::read));
        if (c.event == "execute") local->add(process("/p", QMEventActionType::execute));
        if (c.event == "elevate") local->add(process("/p", QMEventActionType::elevate));
        EXPECT_EQ(local->eventsToReport().count(), c.collected ? 1 : 0);
    }
    // The map is walked in key order, so in the last case the line for application follows the one
    // for storage.
    EXPECT_EQ(linesOf(OSLogType::info).back(), "Events Reporter: Audit Report for application is enabled");
}

// The second /a neither adds a record nor moves the first, so two records arrive in the order /a,
// /b.
TEST_F(EventsReporterTest, EqualEventsWaitingTogetherAreUploadedOnce) {
    reporter->add(connection("/a"));
    reporter->add(connection("/b"));
    reporter->add(connection("/a"));
    tick();
    EXPECT_EQ(uploadedPaths(), (std::vector<std::vector<std::string>>{{"/a", "/b"}}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.query, "ComputerId=computer-1");
    EXPECT_EQ(request.header("AuthKey"), "key-1");
    EXPECT_EQ(request.header("Hostname"), "test-mac");
    EXPECT_EQ(linesOf(OSLogType::debug).back(),
              "Events Reporter: Sending Status Report to server with 2 items");
}

TEST_F(EventsReporterTest, OneTickUploadsWhileMoreThanOneBatchWaitsAndLeavesTheRestForTheNext) {
    struct Case {
        int waiting;
        std::vector<size_t> firstTick;
        std::vector<size_t> secondTick;
    };
    // With 3000 waiting, one upload leaves 1000, which is not more than a batch, so the task ends.
    // The case of 2001 is the smallest that leaves a remainder, a single event.
    const Case cases[] = {{4500, {2000, 2000}, {500}}, {3000, {2000}, {1000}}, {2001, {2000}, {1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting);
        // Forgets the uploads of the case before, so that the indexes below count from this case's
        // first tick.
        server.reset();
        for (int i = 0; i < c.waiting; ++i) reporter->add(connection("/e" + std::to_string(i)));
        std::vector<size_t> sizes;
        tick();
        for (const auto& upload : uploadedPaths()) sizes.push_back(upload.size());
        EXPECT_EQ(sizes, c.firstTick);
        tick();
        const auto uploads = uploadedPaths();
        sizes.clear();
        // The list holds both ticks' uploads, so those of the first are skipped: for 4500 the
        // second tick begins at index 2.
        for (size_t i = c.firstTick.size(); i < uploads.size(); ++i) sizes.push_back(uploads[i].size());
        EXPECT_EQ(sizes, c.secondTick);
        EXPECT_EQ(uploads.front().front(), "/e0");  // oldest first
        EXPECT_EQ(uploads.back().back(), "/e" + std::to_string(c.waiting - 1));
    }
}

TEST_F(EventsReporterTest, AFailedUploadPutsItsBatchBackInFrontAndALaterUploadCarriesIt) {
    server.scriptAnswer("eventUpload", 500, "down");
    for (const char* path : {"/1", "/2", "/3"}) reporter->add(connection(path));
    // Waiting for the task to end here would be in vain: after the refusal it pauses on the manual
    // clock, which stands still until the test advances it.
    startTick();
    // The first batch of two thousand made and refused: seconds, or minutes
    // under a sanitizer on a loaded machine.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return hasLine(OSLogType::error, "Events Reporter: Error sending"); }, 600s));
    EXPECT_EQ(linesOf(OSLogType::error).at(0),
              "Events Reporter: Error sending Quillmark Events. '127.0.0.1' Bad status code received from "
              "server 500. With data: down");
    reporter->add(connection("/4"));               // collected meanwhile
    EXPECT_TRUE(reporter->isSendingInProgress());  // pausing for 2 seconds
    // Ends the pause. Four events wait, fewer than a batch, so the task stops without a retry and
    // the next tick carries them.
    clock->advance(2s);
    ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isSendingInProgress(); }));

    tick();
    // The first list is the refused request, the second the accepted one, with the returned batch
    // ahead of /4.
    EXPECT_EQ(uploadedPaths(),
              (std::vector<std::vector<std::string>>{{"/1", "/2", "/3"}, {"/1", "/2", "/3", "/4"}}));
}

TEST_F(EventsReporterTest, NothingWaitingSendsAndLogsNothing) {
    tick();
    EXPECT_TRUE(server.requests().empty());
    // Read directly rather than through linesOf, because lines of every level count here.
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.size(), 1u);  // the start line of the timer, nothing since
}

// Of 100,005 events, /e0 to /e4 are dropped while adding, and the next upload attempt reports the
// 5. The refused batch goes back to a set of 98,000, which makes 100,000 again, so nothing more is
// dropped.
TEST_F(EventsReporterTest, AtMostTheNewestHundredThousandEventsWaitAndTheDropIsToldOncePerAttempt) {
    server.scriptAnswer("eventUpload", 500, "down");
    const int added = EventsReporter::kMaximumWaitingEvents + 5;
    for (int i = 0; i < added; ++i) reporter->add(connection("/e" + std::to_string(i)));
    EXPECT_EQ(reporter->eventsToReport().count(), EventsReporter::kMaximumWaitingEvents);

    startTick();
    // The first batch of two thousand made and refused: seconds, or minutes
    // under a sanitizer on a loaded machine.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return hasLine(OSLogType::error, "Events Reporter: Error sending"); }, 600s));
    EXPECT_EQ(linesOf(OSLogType::defaultLevel),
              std::vector<std::string>{
                  "Events Reporter: More than 100000 Quillmark Events were waiting. Dropped the oldest 5"});
    // The server answers again: the task goes on from the pause until one batch or less is left.
    clock->advance(2s);
    // Fifty uploads of two thousand records: minutes under a sanitizer.
    ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isSendingInProgress(); }, 600s));
    tick();

    const auto uploads = uploadedPaths();
    // One refused upload, then 49 that bring 100,000 down to 2000, where the task stops, and one
    // more from the tick: 51.
    ASSERT_EQ(uploads.size(), 51u);
    EXPECT_EQ(uploads[1].front(), "/e5");
    EXPECT_EQ(uploads.back().back(), "/e" + std::to_string(added - 1));
    // Starts at index 1 because upload 0 was refused and its events came again in upload 1.
    size_t delivered = 0;
    for (size_t i = 1; i < uploads.size(); ++i) delivered += uploads[i].size();
    EXPECT_EQ(delivered, static_cast<size_t>(EventsReporter::kMaximumWaitingEvents));
    EXPECT_EQ(linesOf(OSLogType::defaultLevel).size(), 1u);
}

// The first write goes out with the next tick, while the second and third are held back by the
// deferred write manager. After midnight one record stands for them, carrying the start time of
// the third.
TEST_F(EventsReporterTest, ARepeatedWriteIsUploadedAtOnceAndOnceMoreAfterMidnightAsItsLatestOccurrence) {
    reporter->setEnabledEventTypes({{ReportEventType::storage, true}, {ReportEventType::network, true}});
    reporter->add(file("/doc", QMEventActionType::write, "first"));
    reporter->add(file("/doc", QMEventActionType::write, "second"));
    reporter->add(file("/read", QMEventActionType::read));
    reporter->add(file("/doc", QMEventActionType::write, "third"));
    tick();
    // Equal to the read already uploaded, yet collected again, since duplicates are sought only
    // among waiting events.
    reporter->add(file("/read", QMEventActionType::read));
    clock->advance(24h);  // past midnight, UTC
    tick();

    EXPECT_EQ(uploadedPaths(), (std::vector<std::vector<std::string>>{{"/doc", "/read"}, {"/read", "/doc"}}));
    const auto last = Json::parse(server.requests().back().body);
    // Deferred writes follow the collected events in the batch, so /doc is the second record.
    EXPECT_EQ(last.at(1).at("D"), "third");
}

// SetUp has already started the reporter, so this start is the second. After the stop, three
// intervals pass; had the first timer survived, it would have uploaded /a.
TEST_F(EventsReporterTest, AStartWithoutStopReplacesTheRunningTimer) {
    reporter->start();
    EXPECT_EQ(
        linesOf(OSLogType::error),
        std::vector<std::string>{"Events Reporter: Internal error. Timer is still valid before starting."});
    reporter->stop();
    reporter->add(connection("/a"));
    clock->advance(60s);
    drainMainQueue();
    // Lets a block that a tick might have queued run first, so that the wait below would notice
    // its task.
    reporter->sendingSyncQueue().sync([] {});
    ASSERT_TRUE(runMainLoopUntil([&] { return !reporter->isSendingInProgress(); }));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(reporter->eventsToReport().count(), 1);
}

}  // namespace
}  // namespace qm
