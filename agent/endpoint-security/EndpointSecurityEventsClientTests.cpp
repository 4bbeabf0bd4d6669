/*
 * Drives the event client end to end against a simulated Endpoint Security facility: messages are
 * built by hand, delivered, and judged by scripted deciders, and the facility's journal of calls
 * and answers is then compared with what the routing should have sent. Time is a manual clock
 * shared by the facility, the client and its deadline guard, so a deadline passes only when a test
 * moves the clock or sets a near one. The fixture builds a client without starting it, and tests
 * script the fakes before they deliver. Table-driven tests run SetUp and TearDown themselves
 * around each case, so that each has its own client and an empty journal. The later tests hold
 * deciders on a gate, or drop the client in mid-work, to check that a message gets one answer and
 * that the client outlives its running work items.
 */
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"

#include <gtest/gtest.h>
#include <sys/fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/endpoint-security/testing/FakeDeciders.h"
#include "platform/dispatch/Clock.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using es::CallKind;
using es::file;
using es::MessageBuilder;
using es::process;

// Widens the event enum to plain numbers, so that an expected subscription can be written as a
// list of integers and compared with order included.
std::vector<uint32_t> codes(const std::vector<es_event_type_t>& events) {
    return {events.begin(), events.end()};
}

// A password database with one account, uid 501. Other uids, such as the 5555 used further down,
// get nullopt, so those tests also run with a user who has no entry.
class NoAccounts final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override { return {{501, "alice", "/Users/alice"}}; }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        if (uid == 501) return allEntries().front();
        return std::nullopt;
    }
};

// A facility on a manual clock, a logger that keeps its lines, scriptable
// deciders, and the client built on them (not started).
class EventsClientTest : public ::testing::Test {
  public:
    // Declared first because the members below are built from it in declaration order and
    // destroyed in reverse: the facility, the username cache and the client all read this one
    // clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    // An empty disk list, so no test depends on the disks of the machine it runs on.
    ScopedDiskTracker disks{std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{})};
    std::shared_ptr<QMUsernameCache> usernames =
        std::make_shared<QMUsernameCache>(std::make_shared<NoAccounts>(), clock);
    // The guards get a queue of their own, passed to the client instead of the default answering
    // queue, and a concurrent one, so that one guard's answer need not wait for another's.
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};

    std::shared_ptr<test::FakeExclusions> exclusions = std::make_shared<test::FakeExclusions>();
    std::shared_ptr<test::FakeApplicationControl> applicationControl =
        std::make_shared<test::FakeApplicationControl>();
    std::shared_ptr<test::FakePinfoldingExecute> pinfolding = std::make_shared<test::FakePinfoldingExecute>();
    std::shared_ptr<test::FakeStorageControl> storage = std::make_shared<test::FakeStorageControl>();
    std::shared_ptr<test::FakeInstallMonitor> install = std::make_shared<test::FakeInstallMonitor>();
    std::shared_ptr<EndpointSecurityEventsClient> client;

    // Runs once from the test framework and again for each case of a table. The fakes are made
    // anew, since calls and scripted answers left from an earlier case would spoil the next. The
    // logger is not replaced, so tests that count log lines clear it themselves.
    void SetUp() override {
        facility->clearJournal();
        // The time a message gets when its builder sets no deadline. The guard answers one second
        // before the deadline, so with 10 s it becomes due after the clock has moved 9 s.
        facility->setAuthAllowance(10s);
        exclusions = std::make_shared<test::FakeExclusions>();
        applicationControl = std::make_shared<test::FakeApplicationControl>();
        pinfolding = std::make_shared<test::FakePinfoldingExecute>();
        storage = std::make_shared<test::FakeStorageControl>();
        install = std::make_shared<test::FakeInstallMonitor>();
        // The storage decider of pinfolding, the elevation decider and the events caches stay as
        // the struct builds them and decide nothing.
        ESEventDeciders deciders;
        deciders.exclusions = exclusions;
        deciders.applicationControl = applicationControl;
        deciders.pinfoldingExecute = pinfolding;
        deciders.storageControl = storage;
        deciders.install = install;
        client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                      guardQueue, clock, usernames);
    }

    // A work item drops its reference to the client only after its message,
    // so the client may still be let go of on a queue thread: it must be gone
    // before the facility it came from.
    void TearDown() override {
        // The null check lets this run twice, as it does after a table's last case, and lets tests
        // drop or move away the client themselves.
        if (client) client->stop();
        client.reset();
        EXPECT_TRUE(facility->waitUntilReleased());
        EXPECT_TRUE(facility->waitUntilNoClients());
    }

    // Delivers and waits until the routing let the message go.
    void deliver(const MessageBuilder& message) {
        // Returns only after the message was released, so a decider that blocks until the test
        // lets it go would hang here. Tests with such deciders call the facility's own deliver
        // instead.
        facility->deliver(message);
        facility->waitUntilIdle();
        facility->waitUntilReleased();
    }

    // The answers of the main client (the pinfolding file client answers
    // file messages of its own).
    std::vector<es::Answer> mainAnswers() const {
        // The main client is the first to subscribe, before the sudo watch and the file client, so
        // the first subscription in the journal names it. Needs a started client: with no
        // subscription recorded, front() has nothing to return. It reads the journal alone and so
        // still works after the client is gone.
        const es_client_t* main = facility->calls(CallKind::subscribe).front().client;
        std::vector<es::Answer> result;
        for (const auto& answer : facility->answers())
            if (answer.client == main) result.push_back(answer);
        return result;
    }

    // With a null client, the calls of all the facility clients are returned, which is how the
    // tests count totals over the three of them.
    std::vector<es::Call> callsOf(CallKind kind, const es_client_t* client = nullptr) const {
        std::vector<es::Call> result;
        for (const auto& call : facility->calls(kind))
            if (!client || call.client == client) result.push_back(call);
        return result;
    }
};

TEST_F(EventsClientTest, StartSubscribesOnceToTheTwentyOneKindsInOrder) {
    client->start();
    // The second start must change nothing: the journal still shows three subscriptions, not six.
    client->start();
    std::vector<std::vector<es_event_type_t>> subscriptions;
    for (const auto& call : callsOf(CallKind::subscribe)) subscriptions.push_back(call.events);
    ASSERT_EQ(subscriptions.size(), 3u);  // main, sudo watch, pinfolding file client
    EXPECT_EQ(codes(subscriptions[0]), (std::vector<uint32_t>{12, 62, 1,  6,   40, 45, 46, 69, 47, 48, 49,
                                                              7,  81, 60, 109, 44, 42, 3,  38, 80, 0}));
    EXPECT_EQ(codes(subscriptions[1]), std::vector<uint32_t>{131});
    EXPECT_EQ(codes(subscriptions[2]),
              (std::vector<uint32_t>{62, 1, 6, 8, 40, 44, 60, 109, 67, 38, 42, 50, 48, 3, 80}));
    // Subscribing and logging run in different orders: the main client subscribes first, but its
    // line comes last, once the two secondary clients are running.
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{"Elevation Events Client: Events monitoring started.",
                                        "Storage Pinfolding Events Client: Events monitoring started.",
                                        "Endpoint Security Events Client: Events monitoring started."}));
    client->stop();
    client->stop();
    EXPECT_EQ(logger->messages("info").back(), "Endpoint Security Events Client: Events monitoring stopped.");
    // One call for each of the three clients, although stop was called twice.
    EXPECT_EQ(callsOf(CallKind::unsubscribeAll).size(), 3u);
}

TEST_F(EventsClientTest, FailingSecondaryClientLeavesTheMainOneSubscribedAndARetryFinishes) {
    // Starts the inner client directly, so that start() finds it subscribed already and the
    // failure set below strikes the next client in line, the sudo watch.
    client->endpointSecurityClient().start(EndpointSecurityEventsClient::subscribedNotifyEvents(),
                                           EndpointSecurityEventsClient::subscribedAuthEvents());
    facility->setSubscribeResult(ES_RETURN_ERROR);
    EXPECT_THROW(client->start(), QMESClientError);
    // The two flags differ on purpose: the whole is not running because one part failed, while the
    // main subscription is kept and not rolled back. That lets the retry pass over it.
    EXPECT_FALSE(client->isRunning());
    EXPECT_TRUE(client->endpointSecurityClient().isRunning());

    facility->setSubscribeResult(ES_RETURN_SUCCESS);
    client->start();
    EXPECT_TRUE(client->isRunning());
    // The failed attempt is recorded too: 1 for the main client, 2 for the sudo watch (one
    // refused, one accepted) and 1 for the file client, which the first start never reached
    // because the sudo watch threw before it.
    EXPECT_EQ(callsOf(CallKind::subscribe).size(), 4u);  // main once, sudo watch twice, file client once
    EXPECT_EQ(logger->messages("info").back(), "Endpoint Security Events Client: Events monitoring started.");
}

TEST_F(EventsClientTest, ProductSwitchesAuditOnlyAndCacheClearingFollowTheirTables) {
    // One product may switch several deciders: storage control also turns on the install monitor,
    // and pinfolding turns on its storage and its execute side, in the order of the log lines
    // below.
    client->setProduct(EventsMonitorProduct::storageControl, true);
    client->setProduct(EventsMonitorProduct::applicationControl, false);
    client->setProduct(EventsMonitorProduct::pinfolding, true);
    EXPECT_TRUE(storage->isRunning());
    EXPECT_TRUE(install->isRunning());
    EXPECT_TRUE(pinfolding->isRunning());
    EXPECT_EQ(
        logger->messages("info"),
        (std::vector<std::string>{
            "Storage Control: Enabled.", "Install Monitor: Enabled.", "Application Control: Disabled.",
            "Pinfolding Storage Event Monitor: Enabled.", "Pinfolding Execute Event Monitor: Enabled."}));
    // For these two products the request ends in an error line and does not throw, so a caller
    // learns of it from the log alone.
    client->setAuditOnlyMode(true, EventsMonitorProduct::pinfolding);
    client->setAuditOnlyMode(true, EventsMonitorProduct::elevation);
    EXPECT_EQ(
        logger->messages("error"),
        (std::vector<std::string>{
            "Endpoint Security Events Client: Audit Only mode is not supported for product pinfolding",
            "Endpoint Security Events Client: Audit Only mode is not supported for product elevation"}));

    // Before start, neither way of clearing reaches the facility. After it, each of the two calls
    // below makes one clearCache call, which gives the 2. Keeping the events cache, as `true`
    // asks, does not keep the facility's cache.
    client->clearCache({});
    client->clearAllCache(false);
    EXPECT_TRUE(callsOf(CallKind::clearCache).empty());
    client->start();
    client->clearCache({EventsMonitorProduct::elevation});
    client->clearAllCache(true);
    EXPECT_EQ(callsOf(CallKind::clearCache).size(), 2u);
    EXPECT_EQ(logger->messages("info").back(), "Endpoint Security Events Client: Clearing all cache.");
}

// One execution and what must come of it. `setUp` may be null when the fakes' defaults will do;
// `muted` expects one mute call by the main client, and its absence expects none.
struct RouteCase {
    const char* name;
    MessageBuilder message;
    std::function<void(EventsClientTest&)> setUp;
    es_auth_result_t result;
    bool cache;
    bool muted;
    size_t applicationControlCalls;
};

const char* kTool = "/usr/local/bin/tool";

// An exec replaces the image inside a process and makes no new one, so the launching and the new
// program both carry the same 200.
MessageBuilder execOf(const char* launching, const char* image) {
    return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
        .from(process(launching, 200))
        .exec(process(image, 200));
}

// The rows follow the routing from its first step to its last: trust, product paths, exclusions,
// confinement, application control. A count of 0 application control calls shows that an earlier
// step ended the matter, or that the decider was off.
TEST_F(EventsClientTest, ExecuteRoutingAnswersByTheFirstStepThatDecides) {
    using Self = EventsClientTest;
    // Caching tells the steps apart as much as the result does. Trust, product paths and
    // exclusions allow with caching, while an allow that comes from application control, or from
    // nobody, is not cached, so the next execution is asked about again.
    const std::vector<RouteCase> cases = {
        {"trusted launcher is muted", execOf("/usr/sbin/daemon", kTool),
         [](Self& t) { t.exclusions->alwaysExcluded.insert("/usr/sbin/daemon"); }, ES_AUTH_RESULT_ALLOW, true,
         true, 0},
        {"trusted new program mutes the launcher",
         execOf("/bin/zsh", "/Applications/Quillmark.app/Contents/ui"),
         [](Self& t) { t.exclusions->alwaysExcluded.insert("/Applications/Quillmark.app/Contents/ui"); },
         ES_AUTH_RESULT_ALLOW, true, true, 0},
        {"product bundle launcher", execOf("/Applications/Quillmark.app/Contents/MacOS/agent", kTool),
         nullptr, ES_AUTH_RESULT_ALLOW, true, false, 0},
        {"product executable", execOf("/bin/zsh", "/usr/local/lib/pam/mod"),
         [](Self& t) { t.exclusions->productExecutables.insert("/usr/local/lib/pam/mod"); },
         ES_AUTH_RESULT_ALLOW, true, false, 0},
        {"execute exclusion", execOf("/bin/zsh", kTool),
         [](Self& t) {
             // An exclusion is a pair of path and type, and the execute type is the one that
             // covers launches. Application control is then not asked at all.
             t.exclusions->excluded.insert({"/bin/zsh", QMExclusionType::execute});
         },
         ES_AUTH_RESULT_ALLOW, true, false, 0},
        {"storage exclusion does not cover executions", execOf("/bin/zsh", kTool),
         [](Self& t) {
             // The same path under the storage type must not match: application control is asked
             // once, and its plain allow goes out uncached.
             t.exclusions->excluded.insert({"/bin/zsh", QMExclusionType::storage});
         },
         ES_AUTH_RESULT_ALLOW, false, false, 1},
        {"confinement block wins", execOf("/bin/zsh", kTool),
         [](Self& t) {
             // A confinement block is final. Application control is not asked, and the answer
             // keeps the no-caching of the block.
             t.pinfolding->setRunning(true);
             t.pinfolding->answer = QMESAuthResult::blockNoCaching;
         },
         ES_AUTH_RESULT_DENY, false, false, 0},
        {"confinement allow leaves application control to decide", execOf("/bin/zsh", kTool),
         [](Self& t) {
             // A confinement allow is no final answer, even one with caching: the routing goes on,
             // and the block of application control is what is sent, cached as that decider's
             // blocks are.
             t.pinfolding->setRunning(true);
             t.pinfolding->answer = QMESAuthResult::allowWithCaching;
             t.applicationControl->execAnswer = QMESAccessType::block;
         },
         ES_AUTH_RESULT_DENY, true, false, 1},
        {"application control allow is not cached", execOf("/bin/zsh", kTool), nullptr, ES_AUTH_RESULT_ALLOW,
         false, false, 1},
        {"application control off allows without caching", execOf("/bin/zsh", kTool),
         [](Self& t) { t.applicationControl->setRunning(false); }, ES_AUTH_RESULT_ALLOW, false, false, 0},
        {"signal is decided by nobody",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_SIGNAL)
             .from(process("/bin/zsh"))
             .signal(process(kTool, 300), 9),
         nullptr, ES_AUTH_RESULT_ALLOW, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the client that the fixture had made, before anything was started on it. When
        // an ASSERT leaves the loop early, the framework's own TearDown cleans up in place of the
        // one at the loop's end.
        SetUp();
        applicationControl->setRunning(true);
        if (c.setUp) c.setUp(*this);
        client->start();
        deliver(c.message);
        const auto answers = mainAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, c.result);
        EXPECT_EQ(answers[0].cache, c.cache);
        // Counted for the main client alone, since the file client may mute on its own account.
        EXPECT_EQ(callsOf(CallKind::muteProcess, answers[0].client).size(), c.muted ? 1u : 0u);
        EXPECT_EQ(applicationControl->calls.calls().size(), c.applicationControlCalls);
        TearDown();
    }
}

// A name one character longer than the product's bundle is somebody else's.
TEST_F(EventsClientTest, ProductBundleLookAlikeIsNotTrusted) {
    applicationControl->setRunning(true);
    applicationControl->execAnswer = QMESAccessType::block;
    client->start();
    deliver(execOf("/Applications/Quillmark.appX/tool", kTool));
    // The bundle path itself, with nothing after it, still counts as the product: it is allowed
    // with caching although application control would block. So the match is the whole path or the
    // path followed by a slash, not a bare prefix.
    deliver(execOf("/Applications/Quillmark.app", kTool));
    const auto answers = mainAnswers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_DENY);
    EXPECT_EQ(answers[1].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_TRUE(answers[1].cache);
}

// One file message and its outcome. `answers` scripts storage control by path, and a path not in
// it gets no verdict; `asked` is the exact sequence of questions, each a path and an action;
// `installed` counts the messages passed on to the install monitor.
struct FileCase {
    const char* name;
    MessageBuilder message;
    std::map<std::string, QMESAccessType> answers;
    es_auth_result_t result;
    bool cache;
    std::vector<std::string> asked;
    size_t installed;
};

TEST_F(EventsClientTest, FileRoutingJudgesTheSourceThenTheDestinationAsAWrite) {
    const auto from = process("/bin/zsh");
    // A rename asks twice, first for the source and then for the destination as a write, unless
    // the source is blocked: then the destination is not asked. The action for the source depends
    // on the destination, delete when it lies in a user's trash and move otherwise. Denied
    // messages are not forwarded to the install monitor, while allowed ones are, even those
    // storage control was not asked about. For a write, a read-only verdict amounts to a deny.
    const std::vector<FileCase> cases = {
        {"rename into a user's trash is a delete",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
             .from(from)
             .renameToExisting(file("/Users/a/doc"), file("/Users/a/.Trash/doc")),
         {},
         ES_AUTH_RESULT_ALLOW,
         true,
         {"/Users/a/doc delete", "/Users/a/.Trash/doc write"},
         1},
        {"rename elsewhere is a move; an allowed destination answers",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
             .from(from)
             .renameToExisting(file("/Users/a/doc"), file("/Users/a/old")),
         {{"/Users/a/old", QMESAccessType::allow}},
         ES_AUTH_RESULT_ALLOW,
         true,
         {"/Users/a/doc move", "/Users/a/old write"},
         1},
        {"a blocked source stands and is not installed",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
             .from(from)
             .renameToExisting(file("/Volumes/USB/doc"), file("/Users/a/doc")),
         {{"/Volumes/USB/doc", QMESAccessType::block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/Volumes/USB/doc move"},
         0},
        {"readlink under the PAM folders asks nobody",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_READLINK).from(from).readlink(file("/usr/lib/pam/x")),
         {},
         ES_AUTH_RESULT_ALLOW,
         true,
         {},
         1},
        {"setOwner is decided by nobody",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_SETOWNER).from(from).target(file("/tmp/f")),
         {},
         ES_AUTH_RESULT_ALLOW,
         true,
         {},
         1},
        {"writable mapping is a write",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
             .from(from)
             .mmap(file("/tmp/data"), PROT_READ | PROT_WRITE, MAP_SHARED),
         {{"/tmp/data", QMESAccessType::readonly}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/tmp/data write"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        storage->setRunning(true);
        storage->answers = c.answers;
        client->start();
        deliver(c.message);
        const auto answers = mainAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, c.result);
        EXPECT_EQ(answers[0].cache, c.cache);
        EXPECT_EQ(storage->calls.calls(), c.asked);
        // The install monitor is called on a queue of its own, so its call may come after the
        // answer and has to be waited for.
        ASSERT_TRUE(install->calls.waitFor(c.installed));
        TearDown();
        // Counted once more after the client has ended, because the wait above is met as soon as
        // enough calls came and would not notice one too many. The fixture still holds the fake,
        // so its record is readable here.
        EXPECT_EQ(install->calls.calls().size(), c.installed);
    }
}

// An open is answered with the flags it may keep: all, none, or all but FWRITE.
TEST_F(EventsClientTest, OpenIsAnsweredWithFlagsByStorageControlsAccessType) {
    // The mask names the flags an open may keep, not the ones it asked for: with no verdict or an
    // allow it is all ones, although the message asks for FREAD alone. Read-only clears one bit:
    // FWRITE is 2, so the mask is 0xfffffffd.
    const std::vector<std::pair<std::optional<QMESAccessType>, uint32_t>> cases = {
        {std::nullopt, 0xffffffffu},
        {QMESAccessType::allow, 0xffffffffu},
        {QMESAccessType::block, 0u},
        {QMESAccessType::readonly, ~static_cast<uint32_t>(FWRITE)},
    };
    for (const auto& [access, flags] : cases) {
        SCOPED_TRACE(flags);
        SetUp();
        storage->setRunning(true);
        if (access) storage->answers = {{"/Users/a/doc", *access}};
        client->start();
        deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                    .from(process("/bin/zsh"))
                    .open(file("/Users/a/doc"), FREAD));
        const auto answers = mainAnswers();
        ASSERT_EQ(answers.size(), 1u);
        // Endpoint Security takes a flags answer for an open, not an allow or deny, so even a full
        // block is sent as the mask 0.
        EXPECT_TRUE(answers[0].flagsAnswer);
        EXPECT_EQ(answers[0].flags, flags);
        EXPECT_TRUE(answers[0].cache);
        EXPECT_EQ(storage->calls.calls(), std::vector<std::string>{"/Users/a/doc read"});
        EXPECT_TRUE(facility->faults().empty());
        TearDown();
    }
}

TEST_F(EventsClientTest, NotifyCloseOfATrustedProcessReachesNobodyAndOthersReachTheInstallMonitor) {
    storage->setRunning(true);
    exclusions->alwaysExcluded.insert("/usr/sbin/daemon");
    // Excluded for the install type alone, so storage control still hears of the close of /b,
    // while the install monitor does not.
    exclusions->excluded.insert({"/bin/cp", QMExclusionType::install});
    client->start();
    deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE)
                .from(process("/usr/sbin/daemon", 300))
                .close(file("/a"), true));
    deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE)
                .from(process("/bin/cp", 301))
                .close(file("/b"), true));
    deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE)
                .from(process("/bin/zsh", 302))
                .close(file("/c"), true));
    ASSERT_TRUE(install->calls.waitFor(1));
    client->stop();
    client.reset();
    EXPECT_EQ(storage->closes.calls(), (std::vector<std::string>{"/b", "/c"}));
    // One entry out of three messages: /a stops at the trusted process, /b at the install
    // exclusion, and /c gets through. The one mute below belongs to the trusted process.
    EXPECT_EQ(install->calls.calls(), std::vector<std::string>{"close"});
    EXPECT_EQ(callsOf(CallKind::muteProcess).size(), 1u);
    // Notifications allow no reply, so the journal must hold no answer from any client.
    EXPECT_TRUE(facility->answers().empty());
}

TEST_F(EventsClientTest, LateDecisionWritesTheDeadlineWarningAndSendsNothing) {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
    storage->setRunning(true);
    storage->answers = {{"/Users/a/doc", QMESAccessType::block}};
    // Holds the decision inside storage control until the guard has answered, so which of the two
    // comes first is fixed and not left to timing.
    storage->onAsk = [&] {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    client->start();
    facility->deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
                          .from(process("/bin/zsh"))
                          .renameToExisting(file("/Users/a/doc"), file("/Users/a/x")));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return asked; }));
    }
    // Of the 10 s allowance 1 s is left, which is when the guard answers. The wait below must
    // succeed while the decider is still held, which proves that the answer did not come from it.
    clock->advance(9s);
    ASSERT_TRUE(facility->waitForAnswers(2));  // the file client's and the guard's
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // Waits for the held work item to end before the answers are read, since a second, late answer
    // could otherwise go unnoticed. It also keeps the locals captured by onAsk alive for as long
    // as they are used.
    ASSERT_TRUE(facility->waitUntilReleased());
    const auto answers = mainAnswers();
    ASSERT_EQ(answers.size(), 1u);
    // The decider said block, yet the guard's allow stands. It is not cached, so the next such
    // event is judged anew.
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_FALSE(answers[0].cache);
    EXPECT_TRUE(facility->faults().empty());
    // The pinfolding file client judges the same message on its own queue and
    // may also miss its deadline when the clock jumps; only the main client's
    // line is asserted here.
    std::vector<std::string> mainWarnings;
    for (const auto& line : logger->messages("warning")) {
        if (line.starts_with("Endpoint Security Events Client: ")) mainWarnings.push_back(line);
    }
    EXPECT_EQ(mainWarnings, std::vector<std::string>{
                                "Endpoint Security Events Client: Event rename wasn't responded before "
                                "deadline. Default response was Allow."});
}

// Application control may give its verdict on an exec or a library load
// itself, to learn whether it took effect before it records it: the routing then sends nothing more. A
// verdict given after the guard answered is not sent, and the deadline
// warning is written once.
TEST_F(EventsClientTest, AVerdictTheDeciderGaveIsNotAnsweredAgainAndALateOneIsNotSent) {
    const struct {
        const char* name;
        bool libraryLoad;  // an executable mapping instead of an exec
        bool dueOnArrival;
        es_auth_result_t result;
        bool cache;
        bool sent;
    } cases[] = {
        {"exec in time", false, false, ES_AUTH_RESULT_DENY, true, true},
        {"exec after the guard", false, true, ES_AUTH_RESULT_ALLOW, false, false},
        {"library load in time", true, false, ES_AUTH_RESULT_DENY, true, true},
        {"library load after the guard", true, true, ES_AUTH_RESULT_ALLOW, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The recording logger lives as long as the fixture, so without this a warning from an
        // earlier case would be counted in this one.
        logger->clear();
        applicationControl->setRunning(true);
        applicationControl->execAnswer = QMESAccessType::block;
        applicationControl->mmapAnswer = QMESAuthResult::blockWithCaching;
        applicationControl->givesExecAnswer = true;
        client->start();
        MessageBuilder message =
            c.libraryLoad ? MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                                .from(process("/Users/a/tool"))
                                .mmap(file("/Users/a/lib.dylib", 4096), ES_PROT_EXEC, ES_MAP_PRIVATE)
                          : MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                                .from(process("/bin/zsh"))
                                .exec(process("/Users/a/tool", 300));
        // One nanosecond less than the second that the guard keeps in reserve, so the guard is
        // already due when the message arrives and the decider's verdict comes too late.
        if (c.dueOnArrival) message.deadline(clock->uptimeNanoseconds() + 999'999'999);
        deliver(message);
        const auto answers = mainAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, c.result);
        EXPECT_EQ(answers[0].cache, c.cache);
        // What the decider was told when it gave its verdict: true when it took effect, false when
        // the guard had answered before. This is what it goes by when it records the event.
        EXPECT_EQ(applicationControl->gave, std::vector<bool>{c.sent});
        // A mapping also reaches the storage client, whose own warning is
        // not this routing's.
        const std::string kind = c.libraryLoad ? "mmap" : "exec";
        const std::string warning = "Endpoint Security Events Client: Event " + kind +
                                    " wasn't responded before deadline. Default response was Allow.";
        EXPECT_EQ(std::ranges::count(logger->messages("warning"), warning), c.sent ? 0 : 1);
        EXPECT_TRUE(facility->faults().empty());
        TearDown();
    }
}

// Pinfolding gives its block itself, as application control does, and what
// must come before the block (stopping the process it would leave half done)
// runs before the answer goes out, and only when the block is the answer.
// Application control is not asked after a block either way.
TEST_F(EventsClientTest, AGivenBlocksFirstStepRunsBeforeItsAnswerAndOnlyWhenItTakesEffect) {
    const struct {
        const char* name;
        bool dueOnArrival;
        es_auth_result_t result;
        bool cache;
    } cases[] = {
        {"in time", false, ES_AUTH_RESULT_DENY, false},
        {"after the guard", true, ES_AUTH_RESULT_ALLOW, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        logger->clear();
        pinfolding->setRunning(true);
        pinfolding->answer = QMESAuthResult::blockNoCaching;
        pinfolding->givesBlock = true;
        std::vector<size_t> answersBeforeBlock;
        // Notes how many answers the main client had sent when the step ran. A single 0 means that
        // it ran once, before the answer; an empty list, expected in the late case, means that it
        // did not run at all.
        pinfolding->beforeBlock = [&] { answersBeforeBlock.push_back(mainAnswers().size()); };
        applicationControl->setRunning(true);
        client->start();
        MessageBuilder exec = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                                  .from(process("/bin/zsh"))
                                  .exec(process("/Users/a/tool", 300));
        if (c.dueOnArrival) exec.deadline(clock->uptimeNanoseconds() + 999'999'999);
        deliver(exec);
        const auto answers = mainAnswers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, c.result);
        EXPECT_EQ(answers[0].cache, c.cache);
        // The decider learns that its block was overtaken exactly when the guard was due on
        // arrival. Even then application control is not asked, as the check further down shows.
        EXPECT_EQ(pinfolding->overtaken, std::vector<bool>{c.dueOnArrival});
        EXPECT_EQ(answersBeforeBlock, c.dueOnArrival ? std::vector<size_t>{} : std::vector<size_t>{0});
        EXPECT_TRUE(applicationControl->calls.calls().empty());
        EXPECT_EQ(logger->messages("warning").size(), c.dueOnArrival ? 1u : 0u);
        EXPECT_TRUE(facility->faults().empty());
        TearDown();
    }

    // Without an answer to give through, the first step runs at once and the
    // caller answers the block after it.
    int ran = 0;
    // Built with a null answer, so there is nothing that could overtake the block:
    // isBlockOvertaken returns false for both verdicts. The step runs for the block and not for
    // the allow, which leaves `ran` at 1.
    const ESVerdictGiving unlent{nullptr, true, false, [&] { ++ran; }};
    EXPECT_FALSE(unlent.isBlockOvertaken(QMESAccessType::block));
    EXPECT_FALSE(unlent.isBlockOvertaken(QMESAccessType::allow));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(unlent.resultOf(QMESAccessType::block), QMESAuthResult::blockNoCaching);
    EXPECT_EQ(unlent.resultOf(QMESAccessType::allow), QMESAuthResult::allowWithCaching);
}

// Login-window file messages wait in a queue of their own and are taken by a work item, not
// carried by one. A message left behind there would never be released or answered, so the single
// cached answer shows that it was picked up, and picked up once.
TEST_F(EventsClientTest, LoginWindowFileMessagesAreRoutedThroughThePriorityLane) {
    client->start();
    deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_CREATE)
                .from(process(std::string(EndpointSecurityEventsClient::loginWindowPath)))
                .createExisting(file("/tmp/x")));
    const auto answers = mainAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].cache);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizers slow each message down a great deal, so the load is cut to keep within the two-minute
// waits below.
constexpr size_t kStressCount = 5'000;
#else
constexpr size_t kStressCount = 100'000;
#endif

// A third of the messages have their guard due at once, so the decider's
// answer races it and loses now and then; whoever is first answers, and the
// journal shows exactly one answer per message, none late.
TEST_F(EventsClientTest, EveryAuthMessageIsAnsweredOnceUnderLoad) {
    storage->setRunning(true);
    storage->answers = {{"/slow", QMESAccessType::block}, {"/fast", QMESAccessType::block}};
    client->start();
    const auto fast =
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE).from(process("/bin/zsh")).target(file("/fast"));
    // Exactly one second ahead, so the guard is due on arrival and races the decider. The fast
    // messages keep the 10 s allowance, and as the clock stands still here, their guard never
    // comes due.
    const auto slow = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE)
                          .from(process("/bin/zsh"))
                          .target(file("/slow"))
                          .deadline(clock->uptimeNanoseconds() + 1'000'000'000);
    size_t slowCount = 0;
    for (size_t i = 0; i < kStressCount; ++i) {
        const bool isSlow = i % 3 == 0;
        // Every third message starting with the first: 1,667 of 5,000, or 33,334 of 100,000.
        slowCount += isSlow;
        facility->deliver(isSlow ? slow : fast);
    }
    // Released for good means answered: by the routing, the guard, or the
    // file client (which mutes the kind after its first answer).
    ASSERT_TRUE(facility->waitUntilIdle(std::chrono::seconds(120)));
    ASSERT_TRUE(facility->waitUntilReleased(std::chrono::seconds(120)));
    const auto answers = mainAnswers();
    EXPECT_EQ(answers.size(), kStressCount);
    EXPECT_TRUE(facility->faults().empty());
    size_t slowAllowed = 0;
    size_t fastDenied = 0;
    for (const auto& answer : answers) {
        // The clock has not moved since the builders were made, so the deadline still tells the
        // slow messages from the fast ones.
        if (answer.deadline == clock->uptimeNanoseconds() + 1'000'000'000)
            slowAllowed += answer.result == ES_AUTH_RESULT_ALLOW;
        else
            fastDenied += answer.result == ES_AUTH_RESULT_DENY;
    }
    // No guard could overtake a fast message, so each must carry the decider's block. For the slow
    // ones either result is right.
    EXPECT_EQ(fastDenied, kStressCount - slowCount);
    size_t routingWarnings = 0;
    for (const auto& line : logger->messages("warning"))
        routingWarnings += line.starts_with("Endpoint Security Events Client: ");
    // A slow message is allowed only when the guard was first, and each such loss writes one
    // warning. The two counts must therefore agree, however the races went.
    EXPECT_EQ(routingWarnings, slowAllowed);
}

// The client is reached from the delivery thread without a reference of its
// own, and its work items keep it while they run: dropping the last outside
// reference while messages are routed, held in a decider and still arriving
// ends the client after its last work item, never under one, and leaves no
// message answered twice or let go of unanswered.
TEST_F(EventsClientTest, LastOutsideReferenceDroppedWhileMessagesAreRoutedEndsTheClientAfterItsWork) {
    storage->setRunning(true);
    storage->answers = {{"/held", QMESAccessType::block}};
    std::mutex gateLock;
    std::condition_variable gateChanged;
    size_t holding = 0;
    bool open = false;
    storage->onAsk = [&] {
        std::unique_lock lock(gateLock);
        ++holding;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    };
    client->start();
    const es_client_t* main = facility->calls(CallKind::subscribe).front().client;

    const auto held =
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE).from(process("/bin/zsh")).target(file("/held"));
    // Delivers from another thread, so that messages keep arriving while the client is let go of
    // below.
    std::thread producer([&] {
        for (int i = 0; i < 2'000; ++i) facility->deliver(held);
    });
    {
        std::unique_lock lock(gateLock);
        // Two held decisions mean that at least two work items are inside the client when the last
        // outside reference goes.
        ASSERT_TRUE(gateChanged.wait_for(lock, 30s, [&] { return holding >= 2; }));
    }
    std::weak_ptr<EndpointSecurityEventsClient> watched = client;
    // Dropped without a stop() first, so that the end of the client itself has to shut down its
    // facility clients.
    client.reset();
    EXPECT_FALSE(watched.expired());  // its held work items keep it
    {
        std::lock_guard lock(gateLock);
        open = true;
    }
    gateChanged.notify_all();
    producer.join();

    ASSERT_TRUE(facility->waitUntilReleased(30s));
    ASSERT_TRUE(facility->waitUntilNoClients(30s));
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(facility->faults().empty());
    size_t denied = 0;
    for (const auto& answer : facility->answers())
        if (answer.client == main) denied += answer.result == ES_AUTH_RESULT_DENY;
    // A lower bound, since it is left to timing how many of the 2,000 messages still find a
    // client. The two that were held had one, and their blocks must arrive.
    EXPECT_GE(denied, 2u);
}

// Storage control's lookups read files too: its decision is made on its
// user's lane, as an execution's is, and a verdict that rests on a shortage
// there is kept by no cache.
TEST_F(EventsClientTest, StorageControlDecidesOnItsUsersLaneAndKeepsNoVerdictOfAShortage) {
    storage->setRunning(true);
    storage->answers = {{"/data", QMESAccessType::block}};
    const struct {
        const char* name;
        bool shortOfTime;
        bool cache;
    } cases[] = {
        {"with time to read", false, true},
        {"with no time to read", true, false},
    };
    client->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool onALane = false;
        // A current decision exists only on a thread that works for a user's lane, so a non-null
        // one proves where storage control was asked.
        storage->onAsk = [&] {
            QMUserWorkLanes::Decision* decision = QMUserWorkLanes::Decision::current();
            onALane = decision != nullptr;
            if (decision && c.shortOfTime) {
                // Asks for 1 GiB of reading and must be refused: the message has 1.01 s to its
                // deadline, of which the guard keeps one second, so about 10 ms are left.
                EXPECT_FALSE(decision->enterHeavyWork(uint64_t{1} << 30));
            }
        };
        // Both cases run on one client and one journal, so the new answer is found by the growth
        // of the count.
        const std::size_t before = mainAnswers().size();
        es::ProcessSpec user = process("/bin/zsh", 300);
        user.euid = 5555;
        deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE)
                    .from(user)
                    .target(file("/data"))
                    .deadline(clock->uptimeNanoseconds() + (c.shortOfTime ? 1'010'000'000 : 60'000'000'000)));
        EXPECT_TRUE(onALane);
        const auto answers = mainAnswers();
        ASSERT_EQ(answers.size(), before + 1);
        EXPECT_EQ(answers.back().result, ES_AUTH_RESULT_DENY);
        // The block is sent in both cases, but after the refused read it is not cached: with more
        // time the verdict might have been another one.
        EXPECT_EQ(answers.back().cache, c.cache);
    }
}

// Root's decisions are made on threads of their own: however many of a
// user's decisions hold the shared pool, root's is answered meanwhile.
TEST_F(EventsClientTest, RootsDecisionIsAnsweredWhileAUsersDecisionsHoldThePool) {
    storage->setRunning(true);
    storage->answers = {{"/held", QMESAccessType::block}};
    std::mutex gateLock;
    std::condition_variable gateChanged;
    size_t holding = 0;
    bool open = false;
    storage->onAsk = [&] {
        std::unique_lock lock(gateLock);
        ++holding;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    };
    client->start();
    es::ProcessSpec user = process("/bin/zsh", 300);
    user.euid = 5555;
    const auto held = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE).from(user).target(file("/held"));
    // Eight messages per hardware thread, with at least four threads assumed: 32 on a dual core,
    // 64 on eight. That is meant to be more than the shared pool can run at once, which is checked
    // further down.
    const std::size_t flood = 8 * std::max(4u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < flood; ++i) facility->deliver(held);
    {
        std::unique_lock lock(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(lock, 30s, [&] { return holding >= 4; }));
    }

    // An execution is not judged by storage control, so the gate does not hold it; what could
    // delay it is the lack of a free thread. With application control off it is allowed.
    facility->deliver(execOf("/bin/zsh", kTool));
    bool answered = false;
    // Polls the journal, because waiting for idle or for release would also wait for the held
    // messages. The bound is real time, as the manual clock does not move.
    for (const auto bound = std::chrono::steady_clock::now() + 30s;
         !answered && std::chrono::steady_clock::now() < bound;) {
        answered = !mainAnswers().empty();
        if (!answered) std::this_thread::yield();
    }
    // An EXPECT and not an ASSERT, so that the gate below is opened even when no answer came;
    // leaving here would strand the work items that wait on these locals.
    EXPECT_TRUE(answered);
    {
        std::lock_guard lock(gateLock);
        // Some of the user's decisions never got as far as the decider, so the pool really was
        // full while root's was answered.
        EXPECT_LT(holding, flood);
        open = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(facility->waitUntilReleased(60s));
    const auto answers = mainAnswers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front().result, ES_AUTH_RESULT_ALLOW);
}

// The agent hands out copies of the client, so its last reference may go
// inside one of the client's own work items: the item finishes with the
// client intact, its message keeps its one answer, and the client then ends
// on that queue thread, its facility clients with it.
TEST_F(EventsClientTest, LastReferenceDroppedInsideItsOwnWorkItemEndsTheClientAfterTheItem) {
    storage->setRunning(true);
    storage->answers = {{"/held", QMESAccessType::block}};
    client->start();
    std::weak_ptr<EndpointSecurityEventsClient> watched = client;
    // Moving leaves the fixture's pointer null, so this local is the last outside reference and
    // TearDown will not call stop() on the client.
    std::shared_ptr<EndpointSecurityEventsClient> last = std::move(client);
    // Runs on the client's own queue thread, in the middle of a decision. From here on the
    // reference locked by the work item is all that keeps the client.
    storage->onAsk = [&] { last.reset(); };

    facility->deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE).from(process("/bin/zsh")).target(file("/held")));
    ASSERT_TRUE(facility->waitUntilReleased(30s));
    ASSERT_TRUE(facility->waitUntilNoClients(30s));
    EXPECT_TRUE(watched.expired());
    const auto answers = mainAnswers();
    ASSERT_EQ(answers.size(), 1u);
    // The block was returned after the last outside reference had gone and is still sent, with its
    // caching, so the rest of the item ran on an intact client.
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_DENY);
    EXPECT_TRUE(answers[0].cache);
    EXPECT_TRUE(facility->faults().empty());
}

// The pinfolding file client decides on the main client's lanes: what a
// user has in flight on them counts in either client's decisions, so two
// clients do not give him two shares.
TEST_F(EventsClientTest, ThePinfoldingFileClientReadsOnTheMainClientsLanes) {
    constexpr uid_t kUser = 5555;
    // Small work: a slot at once, counted in flight while held.
    constexpr uint64_t kHeld = 4096;
    constexpr uint64_t kRead = 1024;
    // Runs a hook in place of a decision and returns nullopt, leaving the verdict to others; what
    // matters is the thread and the lane on which it is asked.
    class PinfoldingFiles final : public PinfoldingStorageDecider {
      public:
        std::function<void()> onAsk;
        std::optional<QMESAuthResult> handleFileAccessEvent(QMESAuthEventType, const QMProcessEvent&,
                                                            const QMESProcess&, const QMESFile&,
                                                            QMEventActionType) override {
            onAsk();
            return std::nullopt;
        }
    };
    const auto lanes = QMUserWorkLanes::create(clock);
    std::mutex mutex;
    // What the user had in flight when each decider read.
    std::vector<uint64_t> seen;
    // Shared by both deciders. It takes a slot for 1,024 bytes and, while still holding it, notes
    // what the user has in flight on the test's lanes. Without a decision or a slot it notes 0, so
    // a client that works off the lanes shows up as well.
    const auto read = [&] {
        QMUserWorkLanes::Decision* const decision = QMUserWorkLanes::Decision::current();
        const auto slot = decision ? decision->enterHeavyWork(kRead) : std::nullopt;
        const std::lock_guard lock(mutex);
        seen.push_back(slot ? lanes->bytesInFlight(kUser) : 0);
    };
    // The fixture's client was made without lanes given to it, so it is ended here and replaced by
    // one that shares the lanes the test can look into. The fakes outlive it and are used again.
    TearDown();
    const auto pinfoldingFiles = std::make_shared<PinfoldingFiles>();
    pinfoldingFiles->onAsk = read;
    pinfoldingFiles->setRunning(true);
    storage->setRunning(true);
    storage->onAsk = read;
    ESEventDeciders deciders;
    deciders.exclusions = exclusions;
    deciders.applicationControl = applicationControl;
    deciders.pinfoldingExecute = pinfolding;
    deciders.pinfoldingStorage = pinfoldingFiles;
    deciders.storageControl = storage;
    deciders.install = install;
    client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                  guardQueue, clock, usernames, lanes);
    client->start();
    // Stands for other work of the same user. Its deadline is an hour ahead on a clock that does
    // not move, so it stays in flight for the whole test.
    const auto held = lanes->enter(kUser, kHeld, clock->uptimeNanoseconds() + 3'600'000'000'000);
    ASSERT_TRUE(held);
    es::ProcessSpec user = process("/bin/zsh");
    user.euid = kUser;
    deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(user).open(file("/Users/a/doc"), FREAD));
    const std::lock_guard lock(mutex);
    // 4,096 held plus the reader's own 1,024 makes 5,120, once for each client. Had the file
    // client lanes of its own, its slot would not count on these and it would have noted 4,096.
    EXPECT_EQ(seen, (std::vector<uint64_t>{kHeld + kRead, kHeld + kRead}));
}

}  // namespace
}  // namespace qm
