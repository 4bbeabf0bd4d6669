#include "agent/endpoint-security/ElevationEventsClient.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/endpoint-security/testing/FakeDeciders.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {
namespace {

using es::MessageBuilder;
using es::process;

// Knows no process at all, so the responsible process's path comes out blank in the log line that
// the last test compares word for word.
class NoProcesses final : public ProcessInfoSource {
  public:
    int listAllPids(pid_t*, int) const override { return -1; }
    std::optional<std::string> pidPath(pid_t) const override { return std::nullopt; }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

// Members are initialised in the order of declaration: the clock comes first because the scoped
// clock and the facility are built from it, and the clients from make use the same one.
class ElevationEventsClientTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    ScopedProcessInfoSource processes{std::make_shared<NoProcesses>()};
    std::shared_ptr<test::FakeElevation> elevation = std::make_shared<test::FakeElevation>();
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};

    // Leaves the user name cache at its default, so tests that depend on the name behind a user id
    // call create themselves.
    std::shared_ptr<ElevationEventsClient> make(int version) {
        return ElevationEventsClient::create(
            elevation, [version] { return version; }, guardQueue, clock);
    }
    // Uses the same event number that the version 14 row below expects to be subscribed. The user
    // name travels in the message itself, so these tests need no lookup by id.
    MessageBuilder sudo(bool success, const char* user) {
        return MessageBuilder::notify(static_cast<es_event_type_t>(131))
            .from(process("/usr/bin/sudo", 400))
            .sudo(success, std::string(user), std::string("ls"));
    }
};

// Each start used to invert the muting again, and the facility's call
// toggles: after a restart only everything but sudo was delivered.
TEST_F(ElevationEventsClientTest, RestartOnVersionThirteenStillWatchesSudo) {
    auto client = make(13);
    client->start();
    client->stop();
    client->start();
    // Two starts, one inversion: the second start finds the muting still inverted and leaves it
    // so.
    EXPECT_EQ(facility->calls(es::CallKind::invertMuting).size(), 1u);
    const auto exec = [](const char* path) {
        return MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_EXEC)
            .from(process("/bin/zsh"))
            .exec(process(path));
    };
    EXPECT_EQ(facility->deliver(exec("/usr/bin/sudo")), 1u);
    // A second inversion would swap these two results: the tool would be delivered and sudo would
    // not.
    EXPECT_EQ(facility->deliver(exec("/usr/local/bin/tool")), 0u);
    facility->waitUntilIdle();
    client->stop();
    // The test's own reference has to go before the facility can be expected to have no clients.
    client.reset();
    facility->waitUntilReleased();
    EXPECT_TRUE(facility->waitUntilNoClients());
}

// The stand-in's tokens carry real user id 0; here it names a standard user.
class UidZeroIsBob final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override { return {{0, "bob", "/Users/bob"}}; }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        // Without this mapping the id 0 in the built tokens would be looked up as root, and
        // handleExecuteEvent would return before asking the decider.
        if (uid == 0) return allEntries().front();
        return std::nullopt;
    }
};

// Before 14 every exec is subscribed and narrowed: on 13 by inverting the
// target-path muting around sudo, before that by muting the system folders
// and then each other program at its first run.
TEST_F(ElevationEventsClientTest, SubscriptionAndNarrowingFollowTheVersion) {
    // One row per version: the single event subscribed, how often muting is inverted, the mutes in
    // the order they are made, and how many clients receive each run of the tool.
    struct Case {
        int version;
        es_event_type_t subscribed;
        size_t inversions;
        std::vector<std::pair<std::string, uint32_t>> mutedPaths;
        std::vector<size_t> toolDeliveries;  // of two runs of /usr/local/bin/tool
    };
    const std::vector<Case> cases = {
        {14, static_cast<es_event_type_t>(131), 0, {}, {0, 0}},
        {13, ES_EVENT_TYPE_NOTIFY_EXEC, 1, {{"/usr/bin/sudo", ES_MUTE_PATH_TYPE_TARGET_LITERAL}}, {0, 0}},
        {12,
         ES_EVENT_TYPE_NOTIFY_EXEC,
         0,
         {{"/Applications/", ES_MUTE_PATH_TYPE_TARGET_PREFIX},
          {"/System/", ES_MUTE_PATH_TYPE_TARGET_PREFIX},
          {"/Library/", ES_MUTE_PATH_TYPE_TARGET_PREFIX},
          {"/bin/", ES_MUTE_PATH_TYPE_TARGET_PREFIX},
          {"/sbin/", ES_MUTE_PATH_TYPE_TARGET_PREFIX},
          {"/usr/libexec/", ES_MUTE_PATH_TYPE_TARGET_PREFIX},
          {"/usr/local/bin/tool", ES_MUTE_PATH_TYPE_TARGET_LITERAL}},
         {1, 0}},
    };
    const auto usernames = std::make_shared<QMUsernameCache>(std::make_shared<UidZeroIsBob>(), clock);
    const auto exec = [](const char* path) {
        return MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_EXEC)
            .from(process("/bin/zsh"))
            .exec(process(path));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Facility and decider live through all rows. The journal is emptied so that its counts
        // belong to one version, while the decider's list keeps growing and is compared with
        // askedBefore.
        facility->clearJournal();
        const size_t askedBefore = elevation->calls.calls().size();
        const int version = c.version;
        auto client = ElevationEventsClient::create(
            elevation, [version] { return version; }, guardQueue, clock, usernames);
        client->start();
        const auto subscriptions = facility->calls(es::CallKind::subscribe);
        // An assertion that ends the test, since the next line reads the first element.
        ASSERT_EQ(subscriptions.size(), 1u);
        EXPECT_EQ(subscriptions[0].events, std::vector<es_event_type_t>{c.subscribed});
        EXPECT_EQ(facility->calls(es::CallKind::invertMuting).size(), c.inversions);
        std::vector<size_t> deliveries;
        for (int run = 0; run < 2; ++run) {
            deliveries.push_back(facility->deliver(exec("/usr/local/bin/tool")));
            // The work item holds the message until the handler has muted.
            facility->waitUntilIdle();
            facility->waitUntilReleased();
        }
        // On 12 the tool's first run is delivered and its handler mutes the path, giving {1, 0}.
        // On 13 the inverted muting holds back both runs, and on 14 program starts are not
        // subscribed.
        EXPECT_EQ(deliveries, c.toolDeliveries);
        std::vector<std::pair<std::string, uint32_t>> mutedPaths;
        for (const auto& call : facility->calls(es::CallKind::mutePath))
            mutedPaths.emplace_back(call.path, call.type);
        // Order counts in this comparison: on 12 the six folders from start come first and the
        // tool, muted while handling its first run, last.
        EXPECT_EQ(mutedPaths, c.mutedPaths);
        // Version 14 is left out because it does not subscribe to exec, so an exec of sudo would
        // reach nobody.
        if (c.version < 14) {
            EXPECT_EQ(facility->deliver(exec("/usr/bin/sudo")), 1u);
            // The decider is asked on the client's own queue, so the test waits for one more call
            // than before; going on without it could read the record too early.
            ASSERT_TRUE(elevation->calls.waitFor(askedBefore + 1));
            EXPECT_EQ(elevation->calls.calls().back(), "bob sudo");
        }
        client->stop();
        client.reset();
        facility->waitUntilReleased();
        EXPECT_TRUE(facility->waitUntilNoClients());
    }
}

TEST_F(ElevationEventsClientTest, SudoRunsAreDecidedOnlyForStandardUsersAndMismatchesLogged) {
    struct Case {
        const char* user;
        bool success;
        bool elevationMode;
        size_t asked;
        size_t errors;
    };
    // The fake decider refuses bob here. His successful sudo therefore differs from the verdict
    // and logs one error, while his failed one agrees with it and logs none. Root, the
    // administrator and a run in elevation mode return before the decider is asked.
    const Case cases[] = {
        {"bob", true, false, 1, 1},  {"root", true, false, 0, 0}, {"admin", true, false, 0, 0},
        {"bob", false, false, 1, 0}, {"bob", true, true, 0, 0},
    };
    elevation->admins = {"admin"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        facility->clearJournal();
        auto client = make(14);
        // Set before start, so no message can be handled under the wrong mode.
        client->setElevationModeEnabled(c.elevationMode);
        const size_t askedBefore = elevation->calls.calls().size();
        const size_t errorsBefore = logger->messages("error").size();
        client->start();
        facility->deliver(sudo(c.success, c.user));
        facility->waitUntilIdle();
        client->stop();
        client.reset();
        facility->waitUntilReleased();
        EXPECT_TRUE(facility->waitUntilNoClients());
        EXPECT_EQ(elevation->calls.calls().size() - askedBefore, c.asked);
        EXPECT_EQ(logger->messages("error").size() - errorsBefore, c.errors);
    }
    // The first error stems from the first row. The built message's responsible token gives pid 0,
    // and NoProcesses gives no path for it, which leaves the space before the full stop.
    EXPECT_EQ(logger->messages("error").front(),
              "Elevation Events Client: Action should be allowed, but denied. Process /usr/bin/sudo executed "
              "by 0 . "
              "Username bob.");
}

}  // namespace
}  // namespace qm
