#include "agent/endpoint-security/QMEndpointSecurityClient.h"

#include <gtest/gtest.h>

#include "agent/endpoint-security/testing/ESHarness.h"

namespace qm {
namespace {

using es::CallKind;
using es::file;
using es::MessageBuilder;
using es::process;
using test::ESHarness;
using N = QMESNotifyEventType;
using A = QMESAuthEventType;

// Joins the events of the journaled subscribe calls in the order they were made. The borders
// between calls are lost, so a test that cares how many calls there were has to count them itself.
std::vector<es_event_type_t> subscribed(const ESHarness& h) {
    std::vector<es_event_type_t> all;
    for (const auto& call : h.facility->calls(CallKind::subscribe))
        all.insert(all.end(), call.events.begin(), call.events.end());
    return all;
}

TEST(EndpointSecurityClient, StartSubscribesNotifyThenAuthInOrderOnce) {
    ESHarness h;
    h.startClient({N::close, N::fcntl}, {A::open, A::exec});
    EXPECT_TRUE(h.client->isRunning());
    EXPECT_EQ(subscribed(h),
              (std::vector<es_event_type_t>{ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_FCNTL,
                                            ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_EXEC}));
    // Index 1 is the fcntl event. Its raw number is pinned as well, because the comparison by
    // constant above would still pass if the constant itself had another value.
    EXPECT_EQ(static_cast<uint32_t>(subscribed(h)[1]), 62u);

    // The second start names different events, yet the journal still holds one subscribe call: a
    // running client ignores the new lists rather than adding them to its subscription.
    h.client->start({N::exec}, {A::rename});
    EXPECT_EQ(h.facility->calls(CallKind::subscribe).size(), 1u);
}

// Lookup is the sole event asked for, so dropping it leaves nothing to subscribe. The start still
// has to make its one subscribe call, with an empty list, instead of skipping the call or failing.
TEST(EndpointSecurityClient, AuthLookupIsDroppedAndAnEmptyListStillSubscribes) {
    ESHarness h;
    h.startClient({}, {A::lookup});
    const auto calls = h.facility->calls(CallKind::subscribe);
    // Fatal, because the next line indexes the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].events.empty());
}

TEST(EndpointSecurityClient, CreationErrorsMapFacilityResults) {
    struct Case {
        es_new_client_result_t result;
        QMESClientError::Case kind;
        const char* text;
    };
    // Each row pairs a platform result with the error kind and the exact text expected, so
    // rewording a message in the client means changing it here too. The last row casts 9, which is
    // none of the named results, to reach the fallback kind.
    const Case cases[] = {
        {ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT, QMESClientError::Case::invalidArgumentError,
         "One or more invalid arguments were provided"},
        {ES_NEW_CLIENT_RESULT_ERR_INTERNAL, QMESClientError::Case::internalError,
         "Internal Endpoint Security error"},
        {ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED, QMESClientError::Case::entitlementError,
         "Application has wrong entitlements"},
        {ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED, QMESClientError::Case::fullDiskAccessError,
         "Full Disk Access required"},
        {ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED, QMESClientError::Case::notPrivilegedError,
         "The caller is not running as root"},
        {ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS, QMESClientError::Case::tooManyClientsError,
         "Internal error. Too many clients"},
        {static_cast<es_new_client_result_t>(9), QMESClientError::Case::initError,
         "Unknown error occured while initializing Endpoint Security"},
    };
    // startClient is not called here: the constructor is what throws, and the loop makes its own
    // clients.
    ESHarness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        h.facility->setNewClientResult(c.result);
        try {
            QMEndpointSecurityClient client;
            // Reached when the constructor did not throw. The failure is not fatal, so the
            // remaining rows are still tried.
            ADD_FAILURE() << "creation succeeded";
        } catch (const QMESClientError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.text);
            EXPECT_EQ(error.description(), c.text);
        }
    }
    // A constructor that throws gets no destructor call, so a handle left over from any row would
    // show up here.
    EXPECT_EQ(h.facility->liveClients(), 0u);
}

TEST(EndpointSecurityClient, SubscribeFailureThrowsStartErrorAndStaysStopped) {
    ESHarness h;
    h.facility->setSubscribeResult(ES_RETURN_ERROR);
    // Made directly instead of through startClient, so that the failing start is the one inside
    // EXPECT_THROW.
    h.client = std::make_unique<QMEndpointSecurityClient>();
    EXPECT_THROW(h.client->start({N::close}, {}), QMESClientError);
    EXPECT_FALSE(h.client->isRunning());
    h.facility->setSubscribeResult(ES_RETURN_SUCCESS);
    // The same object is started again once the platform accepts subscriptions: a failed start
    // must not leave it marked as running, or this call would do nothing.
    h.client->start({N::close}, {});
    EXPECT_TRUE(h.client->isRunning());
}

TEST(EndpointSecurityClient, StoppedClientMakesNoPlatformCall) {
    ESHarness h;
    h.client = std::make_unique<QMEndpointSecurityClient>();
    // Making the client has already reached the platform. Emptying the journal here lets the check
    // below demand no calls at all.
    h.facility->clearJournal();
    es::ProcessSpec spec = process("/bin/ls");
    // The audit token is the one field filled in; the rest of the raw process stays zeroed.
    es_process_t raw{};
    raw.audit_token = spec.auditToken();
    QMESProcess someone(&raw);

    h.client->stop();
    h.client->clearCache();
    h.client->resetAll();
    h.client->resetAllTargetPaths();
    h.client->mute(someone);
    h.client->mute(someone, {N::open, A::open});
    h.client->invertMuting(QMESMutEnversionType::path);
    h.client->mute("/tmp", QMESMutePathType::prefix);
    // The inversion asked for two lines up was dropped and not remembered, so the query answers
    // false, and it does so without asking the platform.
    EXPECT_FALSE(h.client->isMutingInverted(QMESMutEnversionType::path));
    EXPECT_TRUE(h.facility->calls().empty());

    // Started then stopped: unsubscribe and clear the cache, once.
    h.client->start({N::close}, {});
    h.client->stop();
    h.client->stop();
    // The journal was last emptied before the muting calls above, so this exact list also shows
    // that they were not saved up and carried out by the start. The second stop adds nothing.
    std::vector<CallKind> kinds;
    for (const auto& call : h.facility->calls()) kinds.push_back(call.kind);
    EXPECT_EQ(kinds,
              (std::vector<CallKind>{CallKind::subscribe, CallKind::unsubscribeAll, CallKind::clearCache}));
}

TEST(EndpointSecurityClient, MutingCallsWhileRunning) {
    ESHarness h;
    h.startClient({N::close}, {A::open});
    es_process_t raw{};
    raw.audit_token = process("/usr/libexec/x", 77).auditToken();
    const QMESProcess someone(&raw);

    // One call mixes both families. Lookup is dropped, and the rest goes out in a single platform
    // call with notify events ahead of auth ones: open, close, lookup, exec becomes close, exec,
    // open.
    h.client->mute(someone, {A::open, N::close, A::lookup, N::exec});
    const auto muteCalls = h.facility->calls(CallKind::muteProcessEvents);
    ASSERT_EQ(muteCalls.size(), 1u);
    EXPECT_EQ(muteCalls[0].events,
              (std::vector<es_event_type_t>{ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_EXEC,
                                            ES_EVENT_TYPE_AUTH_OPEN}));
    // 77 is the pid given to the process above, so the token went through the wrapper unchanged.
    EXPECT_EQ(audit_token_to_pid(muteCalls[0].token), 77);

    h.client->mute("/private/var/", QMESMutePathType::targetPrefix);
    EXPECT_EQ(h.facility->calls(CallKind::mutePath).at(0).type, 2u);
    // Inversion is kept apart for each kind: turning it on for target paths leaves the process
    // kind as it was.
    h.client->invertMuting(QMESMutEnversionType::targetPath);
    EXPECT_TRUE(h.client->isMutingInverted(QMESMutEnversionType::targetPath));
    EXPECT_FALSE(h.client->isMutingInverted(QMESMutEnversionType::process));

    // The process is now muted twice over, by events from the call above and as a whole here.
    // resetAll lifts both with a single unmuteProcess. The two releases show that the platform's
    // list of muted processes is given back after each of the two resets, even when the second
    // finds nothing to undo.
    h.client->mute(someone);
    h.client->resetAll();
    EXPECT_EQ(h.facility->calls(CallKind::unmuteProcess).size(), 1u);
    // The full mute went with the first reset; nothing is left for the second.
    EXPECT_TRUE(h.facility->calls(CallKind::unmuteProcessEvents).empty());
    EXPECT_EQ(h.facility->calls(CallKind::releaseMutedProcesses).size(), 2u);

    // Muted by event alone this time, so the events reset has something to lift. It unmutes
    // exactly the events that were muted, here the one open.
    h.client->mute(someone, {A::open});
    h.client->resetExcludedProcessEvents();
    const auto unmuted = h.facility->calls(CallKind::unmuteProcessEvents);
    ASSERT_EQ(unmuted.size(), 1u);
    EXPECT_EQ(unmuted[0].events, std::vector<es_event_type_t>{ES_EVENT_TYPE_AUTH_OPEN});
}

// Covers events that can be subscribed to but have no message for a delegate to take. Each is
// reported as an error by its short name, and an auth one must still be answered, since the
// process behind it waits.
TEST(EndpointSecurityClient, MessagesWithoutClassOrKindAreReported) {
    ESHarness h;
    h.startClient({N::fork, N::close}, {A::kextload, A::open});

    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FORK));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_KEXTLOAD));
    EXPECT_EQ(h.delegate->errors(), (std::vector<std::string>{"Received unsupported event fork",
                                                              "Received unsupported event kextload"}));

    const auto answers = h.facility->answers();
    // One answer for two messages: a notify message such as the fork takes none. The allow is not
    // cached, so the next such event is asked about again.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_FALSE(answers[0].cache);

    // The guard finds the message answered (and gone): nothing more is sent.
    h.advance(std::chrono::seconds(120));
    h.facility->waitUntilIdle();
    EXPECT_EQ(h.facility->answerCount(), 1u);
    EXPECT_TRUE(h.faultKinds().empty());
    // Nobody took either message, so the client itself has to give back whatever it retained.
    EXPECT_TRUE(h.facility->waitUntilReleased());
}

TEST(EndpointSecurityClient, MessageOfUnknownTypeIsReportedAndAnAuthOneAnsweredFirst) {
    ESHarness h;
    h.startClient({}, {A::open});
    // The facility delivers only what was subscribed; subscribe the code on
    // the client's own handle as the platform would deliver it.
    const auto newClientCalls = h.facility->calls(CallKind::newClient);
    ASSERT_EQ(newClientCalls.size(), 1u);
    const es_event_type_t iokit = ES_EVENT_TYPE_AUTH_IOKIT_OPEN;
    // The journal holds the handle as a pointer to const, while es_subscribe wants a mutable one,
    // hence the cast.
    es_subscribe(const_cast<es_client_t*>(newClientCalls[0].client), &iokit, 1);

    // 200 has no name, so the error carries the fallback text of eventTypeName. The other code
    // does have a name and is reported by it, though the client has no support for it.
    const auto unnamed = static_cast<es_event_type_t>(200);
    es_subscribe(const_cast<es_client_t*>(newClientCalls[0].client), &unnamed, 1);

    h.deliver(MessageBuilder::auth(iokit));
    h.deliver(MessageBuilder::notify(unnamed));
    EXPECT_EQ(h.delegate->errors(),
              (std::vector<std::string>{"Unsupported message type AUTH_IOKIT_OPEN",
                                        "Unsupported message type Failed to get name for "
                                        "event: 200"}));
    // The answer belongs to the auth message; the notify one gets an error report and nothing
    // more.
    ASSERT_EQ(h.facility->answerCount(), 1u);
    EXPECT_FALSE(h.facility->answers()[0].cache);
    EXPECT_TRUE(h.faultKinds().empty());
}

// The answers a client gives an open and then a rename that nobody decides:
// everything allowed, nothing cached.
void expectOpenAndRenameAllowedUncached(const std::vector<es::Answer>& answers) {
    // A fatal failure leaves this helper alone; the calling test carries on with its next line.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].flagsAnswer);
    // An open is answered with a mask of allowed flags instead of allow or deny. All 32 bits set
    // allows whatever flags were asked for, which matches the plain allow given to the rename.
    EXPECT_EQ(answers[0].flags, 0xffffffffu);
    EXPECT_FALSE(answers[0].cache);
    EXPECT_FALSE(answers[1].flagsAnswer);
    EXPECT_EQ(answers[1].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_FALSE(answers[1].cache);
}

TEST(EndpointSecurityClient, WithoutDelegateAuthIsAllowedUncachedAtOnce) {
    ESHarness h;
    h.startClient({N::close}, {A::open, A::rename});
    // Takes the delegate away from the client after the start. The recorder itself stays in the
    // harness, so the test can still check at the end that it heard of no error.
    h.client->setDelegate({});
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(file("/tmp/a"), FREAD));
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME).renameToExisting(file("/tmp/a"), file("/tmp/b")));
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/a"), true));

    expectOpenAndRenameAllowedUncached(h.facility->answers());

    // If a guard were still pending for either message, it would come due here and raise the count
    // above two.
    h.advance(std::chrono::seconds(120));
    EXPECT_EQ(h.facility->answerCount(), 2u);
    // The NOTIFY message was neither retained nor reported.
    EXPECT_EQ(h.facility->retainCount(), 2u);
    EXPECT_TRUE(h.delegate->errors().empty());
}

// An AUTH exec is made apart from the other kinds: it reaches the delegate
// as a process message reading the new image, and with nobody to take it is
// allowed uncached at once and let go of, like every other kind.
TEST(EndpointSecurityClient, AnAuthExecReachesTheDelegateAsAProcessMessageOrIsAllowedUncachedWithoutOne) {
    for (const bool withDelegate : {true, false}) {
        SCOPED_TRACE(withDelegate ? "delegate" : "no delegate");
        ESHarness h;
        h.startClient({}, {A::exec});
        if (!withDelegate) h.client->setDelegate({});
        h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls", 42), {"ls", "-l"}));

        if (withDelegate) {
            ASSERT_EQ(h.delegate->authExecute().size(), 1u);
            // The cast proves the concrete class, not just the family: an exec arrives as the
            // execute message made for auth events.
            const auto* exec = dynamic_cast<QMESExecuteProcessEventMessage<QMESAuthEventType>*>(
                h.delegate->authExecute()[0].get());
            ASSERT_NE(exec, nullptr);
            EXPECT_EQ(exec->eventType(), A::exec);
            EXPECT_EQ(exec->process()->executable()->path(), "/bin/ls");
            // While the delegate holds the message undecided, nothing has been sent. The answer
            // counted below is therefore the one from respond, and not an early default.
            EXPECT_TRUE(h.facility->answers().empty());
            h.delegate->authExecute()[0]->respond(QMESAuthResult::allowWithCaching);
        }
        const auto answers = h.facility->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].flagsAnswer);
        EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_ALLOW);
        // The delegate asked for caching and the default does not, so the cache flag tells which
        // of the two gave the answer.
        EXPECT_EQ(answers[0].cache, withDelegate);
        // Drops the recorder's reference; while it is held, the message would stay retained and
        // the wait below could not succeed.
        h.delegate->clear();
        EXPECT_TRUE(h.facility->waitUntilReleased());
        EXPECT_TRUE(h.faultKinds().empty());
    }
}

// An owner is called in place of the delegate. An AUTH message it lets go of
// unanswered, as one arriving while its last reference goes, is answered as
// with no delegate at all: allow, without caching, once.
TEST(EndpointSecurityClient, OwnerLettingGoOfAuthMessagesLeavesThemAllowedUncached) {
    test::RecordingESDelegate owner;  // outlives the client
    // The recorder keeps no reference, so each message loses its last one when the owner's handler
    // returns, without a response.
    owner.keep = false;
    ESHarness h;
    h.startClient({N::close}, {A::open, A::rename});
    h.client->setOwner(&owner);
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(file("/tmp/a"), FREAD));
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME).renameToExisting(file("/tmp/a"), file("/tmp/b")));
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/a"), true));

    // The harness's delegate was not taken away, yet it receives nothing while an owner is set.
    EXPECT_TRUE(h.delegate->authFilesystem().empty());
    EXPECT_TRUE(h.delegate->notifyFilesystem().empty());
    expectOpenAndRenameAllowedUncached(h.facility->answers());

    h.advance(std::chrono::seconds(120));
    EXPECT_EQ(h.facility->answerCount(), 2u);
    EXPECT_TRUE(h.faultKinds().empty());
}

TEST(EndpointSecurityClient, MessagesReachTheDelegateByFamily) {
    ESHarness h;
    h.startClient({N::exec, N::close, N::fcntl}, {A::exec, A::open, A::unlink});
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_EXEC).exec(process("/bin/ls")));
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/a"), true));
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FCNTL).fcntl(file("/tmp/a"), 4));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(file("/tmp/a"), FREAD));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_UNLINK).target(file("/tmp/a")));

    EXPECT_EQ(h.delegate->notifyExecute().size(), 1u);
    // Close and fcntl share the notify filesystem list in the order delivered, so fcntl is at
    // index 1. In the same way unlink follows open in the auth list below.
    ASSERT_EQ(h.delegate->notifyFilesystem().size(), 2u);
    EXPECT_NE(
        dynamic_cast<QMESFcntlEventMessage<QMESNotifyEventType>*>(h.delegate->notifyFilesystem()[1].get()),
        nullptr);
    ASSERT_EQ(h.delegate->authExecute().size(), 1u);
    EXPECT_EQ(h.delegate->authExecute()[0]->eventType(), A::exec);
    ASSERT_EQ(h.delegate->authFilesystem().size(), 2u);
    EXPECT_EQ(h.delegate->authFilesystem()[1]->eventType(), A::unlink);
    EXPECT_TRUE(h.delegate->errors().empty());
}

TEST(EndpointSecurityClient, RetainAndReleaseStayBalanced) {
    ESHarness h;
    h.startClient({N::close, N::exec}, {A::open, A::exec, A::rename});
    // Answers each auth message inside the handler, while the recorder goes on keeping it: having
    // answered must not release a message that is still held.
    h.delegate->onAuth = [](QMESEventMessageCore& message) {
        message.respond(QMESAuthResult::allowWithCaching);
    };
    // Each round delivers one notify and two auth messages, so 20 rounds make 60 retained messages
    // and 40 answers.
    for (int i = 0; i < 20; ++i) {
        h.facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/a"), i % 2));
        h.facility->deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(file("/tmp/a"), FREAD));
        h.facility->deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls"), {"ls"}));
    }
    // Delivery runs on its own, so the counts below mean something only once it has finished.
    ASSERT_TRUE(h.facility->waitUntilIdle());
    EXPECT_EQ(h.facility->liveMessages(), 60u);  // the delegate keeps them
    h.delegate->clear();
    EXPECT_TRUE(h.facility->waitUntilReleased());
    EXPECT_EQ(h.facility->retainCount(), 60u);
    EXPECT_EQ(h.facility->releaseCount(), 60u);
    EXPECT_EQ(h.facility->answerCount(), 40u);
    EXPECT_TRUE(h.faultKinds().empty());
}

// Monitors may hold messages, and guards may be due, after the client that
// received them is gone: nothing may reach a deleted client, nothing may be
// touched after it is freed, and letting go of the messages is no fault.
TEST(EndpointSecurityClient, MessagesOutliveTheirClient) {
    ESHarness h;
    h.startClient({}, {A::exec, A::open});
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(file("/tmp/a"), FREAD));
    // This vector has references of its own, so the exec message lives on after the delegate's
    // list changes, until held is cleared as well.
    auto held = h.delegate->authExecute();
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(h.delegate->authFilesystem().size(), 1u);

    h.client.reset();
    // Letting go of an unanswered open would send an allow if the client were alive. With the
    // client gone it has to pass in silence.
    h.delegate->authFilesystem()[0].reset();
    h.clock->advance(std::chrono::seconds(120));  // the exec message's guard is due
    // Whether it or the guard wins, nothing reaches the deleted client.
    held[0]->respond(QMESAuthResult::blockWithCaching);
    held.clear();
    h.delegate->clear();

    EXPECT_TRUE(h.facility->waitUntilReleased());
    // Three things could have answered by now: the dropped open, the guard that came due and the
    // late block. None may get through.
    EXPECT_EQ(h.facility->answerCount(), 0u);
    EXPECT_TRUE(h.faultKinds().empty());
    EXPECT_EQ(h.facility->retainCount(), h.facility->releaseCount());
}

// Destroying a client while its delivery thread is busy with a deciding
// delegate neither deadlocks nor leaves an answered message behind.
TEST(EndpointSecurityClient, DestroyedWhileDelivering) {
    ESHarness h;
    h.startClient({}, {A::exec});
    // With nothing kept by the recorder, any message still retained at the end was left behind by
    // the client.
    h.delegate->keep = false;
    h.delegate->onAuth = [](QMESEventMessageCore& message) {
        message.respond(QMESAuthResult::allowWithCaching);
    };
    // Nothing waits between these deliveries and the reset, so the client is likely to go while
    // many of the 200 are still queued.
    for (int i = 0; i < 200; ++i)
        h.facility->deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")));
    h.client.reset();

    EXPECT_TRUE(h.facility->waitUntilReleased());
    EXPECT_EQ(h.facility->liveClients(), 0u);
    // A message still in its handler when the client goes is answered to
    // nobody; every other delivered message was answered once.
    EXPECT_LE(h.facility->answerCount(), h.facility->retainCount());
    // How many messages got as far as being retained differs from run to run, so the two counts
    // are compared with each other and not with a fixed number.
    EXPECT_EQ(h.facility->retainCount(), h.facility->releaseCount());
    EXPECT_TRUE(h.faultKinds().empty());
}

TEST(EndpointSecurityClient, EventTypeNames) {
    struct Case {
        uint32_t code;
        const char* name;
    };
    // Picks the first code, some in between, the end marker, which has a name of its own, and a
    // code past it that gets the fallback text with its number.
    const Case cases[] = {
        {0, "AUTH_EXEC"},
        {91, "AUTH_IOKIT_OPEN"},
        {110, "NOTIFY_COPYFILE"},
        {111, "NOTIFY_AUTHENTICATION"},
        {124, "NOTIFY_BTM_LAUNCH_ITEM_ADD"},
        {145, "NOTIFY_XPC_CONNECT"},
        {146, "LAST"},
        {200, "Failed to get name for event: 200"},
    };
    // The code is added to the failure text, since the loop would otherwise not show which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(eventTypeName(static_cast<es_event_type_t>(c.code)), c.name) << c.code;
}

}  // namespace
}  // namespace qm
