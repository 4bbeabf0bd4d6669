/*
 * Sends built messages through a fake facility to a real client and checks what came back: the
 * answer with its caching flag, the paths and actions the decider was asked about, and the mutes
 * in the facility's journal. The tests start the client, deliver, wait until the message is let go
 * and then read those records. The two table tests share one fixture among their rows, so they
 * call SetUp and TearDown around each row themselves.
 */
#include "agent/endpoint-security/PinfoldingStorageEventsClient.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/endpoint-security/testing/FakeDeciders.h"
#include "platform/dispatch/Clock.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using es::CallKind;
using es::file;
using es::MessageBuilder;
using es::process;

// The flags of the open cases: kFRead | kFWrite is 3, and the client looks only at the bit of
// value 2 to tell a write.
constexpr int32_t kFRead = 1;
constexpr int32_t kFWrite = 2;

// One account, uid 501, is all there is; other uids find nothing. Username lookups therefore do
// not depend on the machine that runs the tests.
class OneAccount final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override { return {{501, "alice", "/Users/alice"}}; }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        if (uid == 501) return allEntries().front();
        return std::nullopt;
    }
};

// A facility on a manual clock, a logger that keeps its lines, a scriptable
// pinfolding file decider and exclusions, and the client built on them with
// its decider switched on (not started).
class PinfoldingStorageClientTest : public ::testing::Test {
  public:
    // Declared first because the scoped clock, the facility and the username cache are built from
    // it, and members are initialized in declaration order.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMUsernameCache> usernames =
        std::make_shared<QMUsernameCache>(std::make_shared<OneAccount>(), clock);
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};

    std::shared_ptr<test::FakeExclusions> exclusions;
    std::shared_ptr<test::FakePinfoldingStorage> monitor;
    std::shared_ptr<PinfoldingStorageEventsClient> client;

    void SetUp() override {
        // The facility outlives a single row of the table tests, so the journal of the row before
        // must go or its answers would be counted again.
        facility->clearJournal();
        facility->setAuthAllowance(10s);
        exclusions = std::make_shared<test::FakeExclusions>();
        monitor = std::make_shared<test::FakePinfoldingStorage>();
        // Set on the decider directly: client->setEnabled would log an info line, and one test
        // expects that log to be empty before start.
        monitor->setRunning(true);
        client = PinfoldingStorageEventsClient::create(monitor, exclusions, guardQueue, clock, usernames);
    }

    // A work item drops its reference to the client only after its message,
    // so the client may still be let go of on a queue thread: it must be gone
    // before the facility it came from.
    void TearDown() override {
        // The table tests have already called TearDown when the framework calls it again; the
        // client is null by then.
        if (client) client->stop();
        client.reset();
        EXPECT_TRUE(facility->waitUntilReleased());
        EXPECT_TRUE(facility->waitUntilNoClients());
    }

    // Delivers and waits until the client let the message go.
    void deliver(const MessageBuilder& message) {
        // A file message is answered on one of the client's queues, so the journal and the
        // decider's records may be read only after both waits.
        facility->deliver(message);
        facility->waitUntilIdle();
        facility->waitUntilReleased();
    }

    std::vector<std::vector<es_event_type_t>> mutedKinds() const {
        // One entry per mute call, in journal order, so a test sees how often kinds were muted as
        // well as which. Mutes of a whole process are a different call kind and do not appear.
        std::vector<std::vector<es_event_type_t>> result;
        for (const auto& call : facility->calls(CallKind::muteProcessEvents)) result.push_back(call.events);
        return result;
    }
};

const auto kZsh = process("/bin/zsh");

struct AccessCase {
    const char* name;
    MessageBuilder message;
    // Verdicts by path; a path that is left out gets none.
    std::map<std::string, QMESAuthResult> answers;
    es_auth_result_t result;
    bool cache;
    // The expected questions in order, each as path, space and action. An empty list means the
    // decider must not be asked.
    std::vector<std::string> asked;
    // The kind muted for the process when nobody decided.
    std::vector<es_event_type_t> mutedKind;
};

TEST_F(PinfoldingStorageClientTest, EachKindIsJudgedByItsActionOnTheSourceThenTheDestinationAsAWrite) {
    const auto block = QMESAuthResult::blockWithCaching;
    const auto allowUncached = QMESAuthResult::allowNoCaching;
    // Two rows traced: the clone asks for /d/a as a read and gets an uncached allow, then for
    // /e/b, joined from folder and name, as a write and gets nothing, so the answer is an uncached
    // allow. The truncate gets a cached read-only verdict for its write, which is answered as a
    // deny.
    const std::vector<AccessCase> cases = {
        {"open for reading is a read",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(kZsh).open(file("/d/f"), kFRead),
         {{"/d/f", allowUncached}},
         ES_AUTH_RESULT_ALLOW,
         false,
         {"/d/f read"},
         {}},
        {"open with FWRITE is a write",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(kZsh).open(file("/d/f"), kFRead | kFWrite),
         {{"/d/f", block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/d/f write"},
         {}},
        {"private readable mapping that is not code is a read",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
             .from(kZsh)
             .mmap(file("/d/data"), PROT_READ, MAP_SHARED),
         {{"/d/data", allowUncached}},
         ES_AUTH_RESULT_ALLOW,
         false,
         {"/d/data read"},
         {}},
        {"shared writable mapping is a write",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
             .from(kZsh)
             .mmap(file("/d/data"), PROT_READ | PROT_WRITE, MAP_SHARED),
         {{"/d/data", block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/d/data write"},
         {}},
        {"rename into a user's trash deletes the source",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
             .from(kZsh)
             .renameToExisting(file("/Users/a/doc"), file("/Users/a/.Trash/doc")),
         {{"/Users/a/doc", allowUncached}},
         ES_AUTH_RESULT_ALLOW,
         false,
         {"/Users/a/doc delete", "/Users/a/.Trash/doc write"},
         {}},
        {"rename elsewhere moves the source; the destination's verdict answers",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
             .from(kZsh)
             .renameToExisting(file("/Users/a/doc"), file("/Volumes/USB/doc")),
         {{"/Users/a/doc", allowUncached}, {"/Volumes/USB/doc", block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/Users/a/doc move", "/Volumes/USB/doc write"},
         {}},
        {"a blocked source stands and the destination is not asked",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
             .from(kZsh)
             .renameToExisting(file("/Users/a/doc"), file("/tmp/doc")),
         {{"/Users/a/doc", block}, {"/tmp/doc", allowUncached}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/Users/a/doc move"},
         {}},
        {"copyfile with an allowed source and a blocked destination is blocked",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_COPYFILE)
             .from(kZsh)
             .copyfile(file("/d/a"), file("/e/b"), es::directory("/e"), std::string("b")),
         {{"/d/a", QMESAuthResult::allowWithCaching}, {"/e/b", block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/d/a read", "/e/b write"},
         {}},
        {"a source verdict without a destination verdict allows with its own caching",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_CLONE)
             .from(kZsh)
             .clone(file("/d/a"), es::directory("/e"), std::string("b")),
         {{"/d/a", allowUncached}},
         ES_AUTH_RESULT_ALLOW,
         false,
         {"/d/a read", "/e/b write"},
         {}},
        {"unlink is a delete",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_UNLINK).from(kZsh).target(file("/d/f")),
         {{"/d/f", block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/d/f delete"},
         {}},
        {"truncate is a write",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE).from(kZsh).target(file("/d/f")),
         {{"/d/f", QMESAuthResult::readonlyWithCaching}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/d/f write"},
         {}},
        {"chdir is a read",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_CHDIR).from(kZsh).target(es::directory("/d")),
         {{"/d", block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/d read"},
         {}},
        {"readdir under the PAM folders gets no decision and is muted",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_READDIR).from(kZsh).target(es::directory("/usr/lib/pam/")),
         {{"/usr/lib/pam/", block}},
         ES_AUTH_RESULT_ALLOW,
         true,
         {},
         {ES_EVENT_TYPE_AUTH_READDIR}},
        {"readlink of the sudo PAM configuration gets no decision",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_READLINK).from(kZsh).readlink(file("/etc/pam.d/sudo")),
         {},
         ES_AUTH_RESULT_ALLOW,
         true,
         {},
         {ES_EVENT_TYPE_AUTH_READLINK}},
        {"readlink elsewhere is a read",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_READLINK).from(kZsh).readlink(file("/d/link")),
         {{"/d/link", block}},
         ES_AUTH_RESULT_DENY,
         true,
         {"/d/link read"},
         {}},
        {"no verdict at all allows with caching and mutes that kind only",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_CREATE).from(kZsh).createExisting(file("/d/new")),
         {},
         ES_AUTH_RESULT_ALLOW,
         true,
         {"/d/new write"},
         {ES_EVENT_TYPE_AUTH_CREATE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the first row this replaces the client that the framework's own SetUp made, which
        // was never started; later rows begin with none.
        SetUp();
        monitor->answers = c.answers;
        client->start();
        deliver(c.message);
        const auto answers = facility->answers();
        // A failed ASSERT leaves the whole test, not just the row; the framework's TearDown then
        // stops the client.
        ASSERT_EQ(answers.size(), 1u);
        // An open is answered with the flags it may use instead of allow or deny, so the flags are
        // mapped to a result first: zero is a deny.
        if (answers[0].flagsAnswer)
            EXPECT_EQ(answers[0].flags == 0 ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW, c.result);
        else
            EXPECT_EQ(answers[0].result, c.result);
        EXPECT_EQ(answers[0].cache, c.cache);
        EXPECT_EQ(monitor->calls.calls(), c.asked);
        const auto muted = mutedKinds();
        if (c.mutedKind.empty()) {
            EXPECT_TRUE(muted.empty());
        } else {
            // Exactly one mute with exactly the kind of the message: the process's other kinds
            // must stay visible.
            ASSERT_EQ(muted.size(), 1u);
            EXPECT_EQ(muted[0], c.mutedKind);
        }
        EXPECT_TRUE(facility->calls(CallKind::muteProcess).empty());
        EXPECT_TRUE(facility->faults().empty());
        TearDown();
    }
}

// One process and whether it counts as trusted; setUp adds an exclusion and is null when the path
// alone decides.
struct TrustCase {
    const char* name;
    const char* executable;
    std::function<void(PinfoldingStorageClientTest&)> setUp;
    bool trusted;
};

// Trusted, excluded and product processes are muted whole without asking;
// a name that only begins like the product's bundle is judged.
TEST_F(PinfoldingStorageClientTest, TrustedExcludedAndProductProcessesAreAllowedAndMutedWhole) {
    using Self = PinfoldingStorageClientTest;
    // /Applications/Quillmark.appX/tool begins with the text /Applications/Quillmark.app, so a
    // bare prefix comparison would take it for the product.
    const std::vector<TrustCase> cases = {
        {"always excluded daemon", "/usr/sbin/daemon",
         [](Self& t) { t.exclusions->alwaysExcluded.insert("/usr/sbin/daemon"); }, true},
        {"storage exclusion", "/bin/cp",
         [](Self& t) {
             t.exclusions->excluded.insert({"/bin/cp", QMExclusionType::storage});
         },
         true},
        {"execute exclusion does not cover files", "/bin/cp",
         [](Self& t) {
             // The same path under the other type: the client asks for the storage type, finds no
             // match and the decider's block stands.
             t.exclusions->excluded.insert({"/bin/cp", QMExclusionType::execute});
         },
         false},
        {"inside the product's bundle", "/Applications/Quillmark.app/Contents/MacOS/agent", nullptr, true},
        {"the product's bundle itself", "/Applications/Quillmark.app", nullptr, true},
        {"a look-alike of the product's bundle", "/Applications/Quillmark.appX/tool", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The decider would block every row, so an allow can only come from the trust check made
        // before it.
        monitor->answers = {{"/d/f", QMESAuthResult::blockWithCaching}};
        // Runs after SetUp, which makes the exclusions anew, and is tested first because calling
        // an empty std::function throws.
        if (c.setUp) c.setUp(*this);
        client->start();
        deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE)
                    .from(process(c.executable))
                    .target(file("/d/f")));
        const auto answers = facility->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, c.trusted ? ES_AUTH_RESULT_ALLOW : ES_AUTH_RESULT_DENY);
        EXPECT_TRUE(answers[0].cache);
        // A trusted process gives one mute and no question; for the others the counts swap.
        EXPECT_EQ(facility->calls(CallKind::muteProcess).size(), c.trusted ? 1u : 0u);
        EXPECT_EQ(monitor->calls.calls().size(), c.trusted ? 0u : 1u);
        TearDown();
    }
}

TEST_F(PinfoldingStorageClientTest, FcntlIsStoredWhileOnAndMutedForTheProcessWhileOff) {
    client->start();
    // The decider's record shows this command number as text, which is how the test recognizes the
    // event.
    const auto fcntl = MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FCNTL).from(kZsh).fcntl(file("/d/f"), 101);
    deliver(fcntl);
    ASSERT_TRUE(monitor->fcntls.waitFor(1));
    EXPECT_EQ(monitor->fcntls.calls(), std::vector<std::string>{"101"});
    // Storing counts as a decision, so fcntl stays unmuted and the second delivery below still
    // reaches the client.
    EXPECT_TRUE(mutedKinds().empty());

    // Only the decider goes off; the client stays started and keeps receiving both messages.
    client->setEnabled(false);
    deliver(fcntl);
    deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(kZsh).open(file("/d/f"), kFRead));
    EXPECT_EQ(monitor->fcntls.calls().size(), 1u);
    EXPECT_TRUE(monitor->calls.calls().empty());
    // Each delivery is waited for, so the two mutes come in the order of the messages.
    EXPECT_EQ(mutedKinds(), (std::vector<std::vector<es_event_type_t>>{{ES_EVENT_TYPE_NOTIFY_FCNTL},
                                                                       {ES_EVENT_TYPE_AUTH_OPEN}}));
    const auto answers = facility->answers();
    ASSERT_EQ(answers.size(), 1u);  // notifications are never answered
    EXPECT_TRUE(answers[0].flagsAnswer);
    EXPECT_NE(answers[0].flags, 0u);
    EXPECT_TRUE(answers[0].cache);
    EXPECT_EQ(logger->messages("info").back(), "Pinfolding Storage Event Monitor: Disabled.");
}

// An executable mapping reaches this client as an execution; it is allowed
// at once and nobody is asked.
TEST_F(PinfoldingStorageClientTest, ExecutableMappingIsAllowedWithCachingOnTheDeliveryThread) {
    client->start();
    // PROT_EXEC is what sends this mapping to handleAuthExecuteMessage; the readable and writable
    // mappings in the table above are handled as file accesses.
    deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                .from(kZsh)
                .mmap(file("/d/lib.dylib"), PROT_READ | PROT_EXEC, MAP_PRIVATE));
    const auto answers = facility->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_TRUE(answers[0].cache);
    EXPECT_TRUE(monitor->calls.calls().empty());
}

TEST_F(PinfoldingStorageClientTest, StartSubscribesOnceAndStopOnAStoppedClientLogsNothing) {
    // The client was never started, so stop returns at the running flag without a log line.
    client->stop();
    EXPECT_TRUE(logger->messages("info").empty());
    client->start();
    client->start();
    EXPECT_TRUE(client->isRunningFlag());
    const auto subscriptions = facility->calls(CallKind::subscribe);
    ASSERT_EQ(subscriptions.size(), 1u);
    // The notification kind comes first, then the 14 authorization kinds in the order of
    // subscribedAuthEvents; a change to that list must be made here too.
    EXPECT_EQ(subscriptions[0].events,
              (std::vector<es_event_type_t>{
                  ES_EVENT_TYPE_NOTIFY_FCNTL, ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_RENAME,
                  ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_AUTH_TRUNCATE, ES_EVENT_TYPE_AUTH_CREATE,
                  ES_EVENT_TYPE_AUTH_CLONE, ES_EVENT_TYPE_AUTH_COPYFILE, ES_EVENT_TYPE_AUTH_READDIR,
                  ES_EVENT_TYPE_AUTH_READLINK, ES_EVENT_TYPE_AUTH_LINK, ES_EVENT_TYPE_AUTH_CHDIR,
                  ES_EVENT_TYPE_AUTH_SETMODE, ES_EVENT_TYPE_AUTH_MMAP, ES_EVENT_TYPE_AUTH_EXCHANGEDATA}));
    client->stop();
    client->stop();
    EXPECT_FALSE(client->isRunningFlag());
    // Two starts and three stops leave exactly two lines, one for each real change of state.
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{"Storage Pinfolding Events Client: Events monitoring started.",
                                        "Storage Pinfolding Events Client: Events monitoring stopped."}));
}

}  // namespace
}  // namespace qm
