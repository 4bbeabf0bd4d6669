#include "platform/endpoint-security/QMESFacility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/root/AddressSanitizer.h"

namespace qm::es {
namespace {

std::string textOf(es_string_token_t token) {
    return token.data ? std::string(token.data, token.length) : std::string();
}

// A raw client whose handler keeps what it was given.
class RawClient {
  public:
    explicit RawClient(bool retain = false) : retain_(retain) {
        result_ = es_new_client(&client_, [this](es_client_t*, const es_message_t* message) {
            if (retain_) es_retain_message(message);
            std::lock_guard lock(mutex_);
            seen_.push_back(message);
            types_.push_back(message->event_type);
        });
    }
    ~RawClient() {
        if (client_) es_delete_client(client_);
    }
    es_client_t* get() const { return client_; }
    es_new_client_result_t result() const { return result_; }
    std::vector<es_event_type_t> types() const {
        std::lock_guard lock(mutex_);
        return types_;
    }
    std::vector<const es_message_t*> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    bool retain_;
    es_client_t* client_ = nullptr;
    es_new_client_result_t result_;
    mutable std::mutex mutex_;
    std::vector<const es_message_t*> seen_;
    std::vector<es_event_type_t> types_;
};

class FacilityTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedFacility facility{std::make_shared<Facility>(clock)};
};

TEST_F(FacilityTest, DeliversOnlySubscribedKindsAndJournalsCalls) {
    RawClient client;
    const es_event_type_t events[] = {ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_AUTH_OPEN};
    ASSERT_EQ(es_subscribe(client.get(), events, 2), ES_RETURN_SUCCESS);

    EXPECT_EQ(
        facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/a"), true)),
        1u);
    EXPECT_EQ(facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_EXEC).exec(process("/bin/ls"))),
              0u);
    ASSERT_TRUE(facility->waitUntilIdle());
    EXPECT_EQ(client.types(), std::vector<es_event_type_t>{ES_EVENT_TYPE_NOTIFY_CLOSE});

    es_unsubscribe_all(client.get());
    EXPECT_EQ(
        facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/a"), true)),
        0u);

    const auto subscribes = facility->calls(CallKind::subscribe);
    ASSERT_EQ(subscribes.size(), 1u);
    EXPECT_EQ(subscribes[0].events,
              (std::vector<es_event_type_t>{ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_AUTH_OPEN}));
    EXPECT_EQ(facility->calls(CallKind::unsubscribeAll).size(), 1u);
}

TEST_F(FacilityTest, NewClientAndSubscribeResultsAreChosenByTheTest) {
    facility->setNewClientResult(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    RawClient refused;
    EXPECT_EQ(refused.result(), ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    EXPECT_EQ(refused.get(), nullptr);
    EXPECT_EQ(facility->liveClients(), 0u);

    facility->setNewClientResult(ES_NEW_CLIENT_RESULT_SUCCESS);
    facility->setSubscribeResult(ES_RETURN_ERROR);
    RawClient accepted;
    const es_event_type_t events[] = {ES_EVENT_TYPE_AUTH_EXEC};
    EXPECT_EQ(es_subscribe(accepted.get(), events, 1), ES_RETURN_ERROR);
    EXPECT_EQ(facility->deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls"))), 0u);
}

TEST_F(FacilityTest, MutesAndInversionDecideDelivery) {
    const ProcessSpec muted = process("/usr/libexec/muted", 500);
    const ProcessSpec other = process("/Applications/Other.app/Contents/MacOS/Other", 600);
    struct Case {
        const char* what;
        std::function<void(es_client_t*)> setUp;
        ProcessSpec sender;
        const char* target;
        bool delivered;
    };
    const audit_token_t mutedToken = muted.auditToken();
    const es_event_type_t open = ES_EVENT_TYPE_AUTH_OPEN;
    const es_event_type_t exec = ES_EVENT_TYPE_AUTH_EXEC;
    const Case cases[] = {
        {"no mutes", [](es_client_t*) {}, muted, "/tmp/a", true},
        {"process muted", [&](es_client_t* c) { es_mute_process(c, &mutedToken); }, muted, "/tmp/a", false},
        {"other process", [&](es_client_t* c) { es_mute_process(c, &mutedToken); }, other, "/tmp/a", true},
        {"process muted for open", [&](es_client_t* c) { es_mute_process_events(c, &mutedToken, &open, 1); },
         muted, "/tmp/a", false},
        {"process muted for exec only",
         [&](es_client_t* c) { es_mute_process_events(c, &mutedToken, &exec, 1); }, muted, "/tmp/a", true},
        {"unmuted again",
         [&](es_client_t* c) {
             es_mute_process(c, &mutedToken);
             es_unmute_process(c, &mutedToken);
         },
         muted, "/tmp/a", true},
        {"path prefix", [](es_client_t* c) { es_mute_path(c, "/usr/libexec/", ES_MUTE_PATH_TYPE_PREFIX); },
         muted, "/tmp/a", false},
        {"path literal miss",
         [](es_client_t* c) { es_mute_path(c, "/usr/libexec", ES_MUTE_PATH_TYPE_LITERAL); }, muted, "/tmp/a",
         true},
        {"target prefix", [](es_client_t* c) { es_mute_path(c, "/tmp/", ES_MUTE_PATH_TYPE_TARGET_PREFIX); },
         other, "/tmp/a", false},
        {"target literal",
         [](es_client_t* c) { es_mute_path(c, "/tmp/a", ES_MUTE_PATH_TYPE_TARGET_LITERAL); }, other, "/tmp/a",
         false},
        {"target unmuted",
         [](es_client_t* c) {
             es_mute_path(c, "/tmp/a", ES_MUTE_PATH_TYPE_TARGET_LITERAL);
             es_unmute_all_target_paths(c);
         },
         other, "/tmp/a", true},
        {"inverted process: only muted ones",
         [&](es_client_t* c) {
             es_mute_process(c, &mutedToken);
             es_invert_muting(c, ES_MUTE_INVERSION_TYPE_PROCESS);
         },
         other, "/tmp/a", false},
        {"inverted process: muted one delivered",
         [&](es_client_t* c) {
             es_mute_process(c, &mutedToken);
             es_invert_muting(c, ES_MUTE_INVERSION_TYPE_PROCESS);
         },
         muted, "/tmp/a", true},
        {"inverted target path",
         [](es_client_t* c) {
             es_mute_path(c, "/watched/", ES_MUTE_PATH_TYPE_TARGET_PREFIX);
             es_invert_muting(c, ES_MUTE_INVERSION_TYPE_TARGET_PATH);
         },
         other, "/watched/file", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client;
        es_subscribe(client.get(), &open, 1);
        c.setUp(client.get());
        const size_t delivered =
            facility->deliver(MessageBuilder::auth(open).from(c.sender).open(file(c.target), FREAD));
        EXPECT_EQ(delivered, c.delivered ? 1u : 0u);
        ASSERT_TRUE(facility->waitUntilIdle());
    }
}

TEST_F(FacilityTest, InversionIsReportedPerType) {
    RawClient client;
    EXPECT_EQ(es_muting_inverted(client.get(), ES_MUTE_INVERSION_TYPE_PATH), ES_MUTE_NOT_INVERTED);
    es_invert_muting(client.get(), ES_MUTE_INVERSION_TYPE_PATH);
    EXPECT_EQ(es_muting_inverted(client.get(), ES_MUTE_INVERSION_TYPE_PATH), ES_MUTE_INVERTED);
    EXPECT_EQ(es_muting_inverted(client.get(), ES_MUTE_INVERSION_TYPE_PROCESS), ES_MUTE_NOT_INVERTED);
    EXPECT_EQ(es_muting_inverted(client.get(), ES_MUTE_INVERSION_TYPE_LAST), ES_MUTE_INVERTED_ERROR);
}

TEST_F(FacilityTest, MutedProcessListNamesEveryMutedEvent) {
    RawClient client;
    const ProcessSpec whole = process("/a", 10);
    const ProcessSpec some = process("/b", 20);
    const audit_token_t wholeToken = whole.auditToken();
    const audit_token_t someToken = some.auditToken();
    const es_event_type_t events[] = {ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_NOTIFY_CLOSE};
    es_mute_process(client.get(), &wholeToken);
    es_mute_process_events(client.get(), &someToken, events, 2);

    es_muted_processes_t* list = nullptr;
    ASSERT_EQ(es_muted_processes_events(client.get(), &list), ES_RETURN_SUCCESS);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2u);
    for (size_t i = 0; i < list->count; ++i) {
        const es_muted_process_t& entry = list->processes[i];
        if (audit_token_to_pid(entry.audit_token) == 10) {
            EXPECT_EQ(entry.event_count, static_cast<size_t>(ES_EVENT_TYPE_LAST));
        } else {
            EXPECT_EQ(audit_token_to_pid(entry.audit_token), 20);
            ASSERT_EQ(entry.event_count, 2u);
            EXPECT_EQ(entry.events[0], ES_EVENT_TYPE_AUTH_OPEN);
            EXPECT_EQ(entry.events[1], ES_EVENT_TYPE_NOTIFY_CLOSE);
        }
    }
    es_release_muted_processes(list);
}

TEST_F(FacilityTest, AnswersAreJournaledAndFaultsRecorded) {
    RawClient client(/*retain=*/true);
    const es_event_type_t events[] = {ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_RENAME,
                                      ES_EVENT_TYPE_NOTIFY_CLOSE};
    es_subscribe(client.get(), events, 3);
    const uint64_t start = clock->uptimeNanoseconds();
    facility->deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(file("/tmp/a"), FREAD).deadline(start + 10));
    facility->deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
                          .renameToExisting(file("/tmp/a"), file("/tmp/b"))
                          .deadline(start + 1'000));
    facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE).close(file("/tmp/a"), false));
    facility->deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME).renameToExisting(file("/x"), file("/y")));
    ASSERT_TRUE(facility->waitUntilIdle());
    const auto seen = client.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(facility->liveMessages(), 4u);

    clock->advance(std::chrono::nanoseconds(100));
    EXPECT_EQ(es_respond_flags_result(client.get(), seen[0], 0xfffffffd, true), ES_RESPOND_RESULT_SUCCESS);
    EXPECT_EQ(es_respond_auth_result(client.get(), seen[1], ES_AUTH_RESULT_DENY, false),
              ES_RESPOND_RESULT_SUCCESS);
    EXPECT_EQ(es_respond_auth_result(client.get(), seen[1], ES_AUTH_RESULT_ALLOW, false),
              ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE);
    EXPECT_EQ(es_respond_auth_result(client.get(), seen[0], ES_AUTH_RESULT_ALLOW, false),
              ES_RESPOND_RESULT_ERR_EVENT_TYPE);
    EXPECT_EQ(es_respond_auth_result(client.get(), seen[2], ES_AUTH_RESULT_ALLOW, false),
              ES_RESPOND_RESULT_ERR_EVENT_TYPE);

    const auto answers = facility->answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].flagsAnswer);
    EXPECT_EQ(answers[0].flags, 0xfffffffdu);
    EXPECT_TRUE(answers[0].cache);
    EXPECT_EQ(answers[0].answeredAt, start + 100);
    EXPECT_EQ(answers[1].result, ES_AUTH_RESULT_DENY);

    for (const auto* message : seen) es_release_message(message);
    EXPECT_EQ(facility->liveMessages(), 0u);
    es_release_message(seen[0]);

    std::vector<FaultKind> kinds;
    for (const auto& fault : facility->faults()) kinds.push_back(fault.kind);
    EXPECT_EQ(kinds, (std::vector<FaultKind>{FaultKind::lateAnswer, FaultKind::secondAnswer,
                                             FaultKind::wrongAnswerCall, FaultKind::answerToNotify,
                                             FaultKind::releasedUnanswered, FaultKind::unbalancedRelease}));
    EXPECT_EQ(facility->retainCount(), 4u);
    EXPECT_EQ(facility->releaseCount(), 5u);
}

TEST_F(FacilityTest, DeletedClientGetsNothingMoreAndOwesNoAnswers) {
    const es_message_t* kept = nullptr;
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client,
                            [&](es_client_t* self, const es_message_t* message) {
                                es_retain_message(message);
                                kept = message;
                                // Deleting from inside the handler must not wait for itself.
                                es_delete_client(self);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t exec = ES_EVENT_TYPE_AUTH_EXEC;
    es_subscribe(client, &exec, 1);
    EXPECT_EQ(facility->deliver(MessageBuilder::auth(exec).exec(process("/bin/ls"))), 1u);
    ASSERT_TRUE(facility->waitUntilIdle());
    EXPECT_EQ(facility->liveClients(), 0u);
    EXPECT_EQ(facility->deliver(MessageBuilder::auth(exec).exec(process("/bin/ls"))), 0u);
    ASSERT_NE(kept, nullptr);
    es_release_message(kept);
    EXPECT_EQ(facility->liveMessages(), 0u);
    EXPECT_TRUE(facility->faults().empty());
}

// Delivery reads the list of clients without a lock while clients come and
// go on another thread: a client there all along gets every message once,
// and the others get at most what was handed to them.
TEST_F(FacilityTest, DeliveryRacingClientsThatComeAndGoReachesTheSteadyClientWithEveryMessage) {
    const es_event_type_t close = ES_EVENT_TYPE_NOTIFY_CLOSE;
    RawClient steady;
    es_subscribe(steady.get(), &close, 1);
    std::atomic<bool> done{false};
    size_t deliveries = 0;
    size_t handedOut = 0;
    std::thread producer([&] {
        const auto message = MessageBuilder::notify(close).close(file("/tmp/a"), false);
        while (!done.load()) {
            handedOut += facility->deliver(message);
            ++deliveries;
        }
    });
    size_t passingSeen = 0;
    for (int round = 0; round < 200; ++round) {
        RawClient passing;
        es_subscribe(passing.get(), &close, 1);
        std::this_thread::yield();
        passingSeen += passing.seen().size();
    }
    done = true;
    producer.join();
    ASSERT_TRUE(facility->waitUntilIdle());
    EXPECT_EQ(steady.seen().size(), deliveries);
    EXPECT_LE(passingSeen, handedOut - deliveries);
    EXPECT_EQ(facility->liveClients(), 1u);
    EXPECT_TRUE(facility->faults().empty());
}

// A client let go of on another thread after its last message: waiting for
// the messages alone let a test end, and the late delete then reached the
// next test's facility through a reused handle.
TEST_F(FacilityTest, ClientDeletedOnAnotherThreadAfterItsLastMessageIsWaitedFor) {
    auto client = std::make_unique<RawClient>();
    const es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
    es_subscribe(client->get(), &exec, 1);
    EXPECT_EQ(facility->deliver(MessageBuilder::notify(exec).exec(process("/bin/ls"))), 1u);
    ASSERT_TRUE(facility->waitUntilIdle());
    ASSERT_TRUE(facility->waitUntilReleased());
    EXPECT_EQ(facility->liveClients(), 1u);
    std::thread letGo([client = std::move(client)]() mutable { client.reset(); });
    EXPECT_TRUE(facility->waitUntilNoClients());
    EXPECT_EQ(facility->liveClients(), 0u);
    letGo.join();
}

TEST_F(FacilityTest, ExecArgumentsAndDefaultDeadline) {
    facility->setAuthAllowance(std::chrono::seconds(5));
    std::atomic<uint32_t> count{0};
    std::vector<std::string> args;
    uint64_t deadline = 0;
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client,
                            [&](es_client_t*, const es_message_t* message) {
                                const es_event_exec_t copy = message->event.exec;
                                count = es_exec_arg_count(&copy);
                                for (uint32_t i = 0; i < count; ++i) {
                                    const es_string_token_t arg = es_exec_arg(&copy, i);
                                    args.push_back(arg.data ? arg.data : "<none>");
                                }
                                deadline = message->deadline - message->mach_time;
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t exec = ES_EVENT_TYPE_AUTH_EXEC;
    es_subscribe(client, &exec, 1);
    facility->deliver(MessageBuilder::auth(exec).exec(process("/bin/echo"), {"echo", std::nullopt, "hi"}));
    ASSERT_TRUE(facility->waitUntilIdle());
    es_delete_client(client);
    EXPECT_EQ(count.load(), 3u);
    EXPECT_EQ(args, (std::vector<std::string>{"echo", "<none>", "hi"}));
    EXPECT_EQ(deadline, 5'000'000'000u);
}

// Released envelopes serve later deliveries: one built into a used envelope
// carries nothing of the message before it (answer, paths, arguments).
TEST_F(FacilityTest, MessageBuiltIntoAReleasedEnvelopeStartsClean) {
    RawClient client(/*retain=*/true);
    const es_event_type_t exec = ES_EVENT_TYPE_AUTH_EXEC;
    es_subscribe(client.get(), &exec, 1);
    const std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>> cases = {
        {"/usr/bin/long/path/to/a/tool", {"tool", "--with", "many", "arguments"}},
        {"/bin/ls", {"ls"}},
        {"/bin/echo", {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [path, args] = cases[i];
        facility->deliver(MessageBuilder::auth(exec).exec(process(path), args));
        ASSERT_TRUE(facility->waitUntilIdle());
        const es_message_t* message = client.seen().at(i);
        EXPECT_STREQ(message->event.exec.target->executable->path.data, path.c_str()) << i;
        EXPECT_EQ(es_exec_arg_count(&message->event.exec), args.size()) << i;
        EXPECT_EQ(es_respond_auth_result(client.get(), message, ES_AUTH_RESULT_ALLOW, false),
                  ES_RESPOND_RESULT_SUCCESS)
            << i;
        es_release_message(message);
        EXPECT_EQ(facility->liveMessages(), 0u) << i;
    }
    EXPECT_EQ(facility->answerCount(), cases.size());
    EXPECT_TRUE(facility->faults().empty());
}

// A backlog takes an envelope per message, carved a chunk at a time from
// memory an ended facility leaves to the next: messages held together never
// share an envelope, each keeps what it was built with, and the next
// facility builds intact messages into the memory given back.
TEST_F(FacilityTest, EnvelopesOfMessagesHeldTogetherStayApartAndIntactAcrossFacilities) {
    static constexpr size_t kHeld = 300;  // many chunks of envelopes
    const auto holdAndCheck = [](Facility& current) {
        current.clearJournal();
        RawClient client(/*retain=*/true);
        const es_event_type_t exec = ES_EVENT_TYPE_AUTH_EXEC;
        es_subscribe(client.get(), &exec, 1);
        for (size_t i = 0; i < kHeld; ++i)
            current.deliver(MessageBuilder::auth(exec).exec(process("/bin/tool" + std::to_string(i)),
                                                            {std::to_string(i)}));
        ASSERT_TRUE(current.waitUntilIdle());
        const auto seen = client.seen();
        ASSERT_EQ(seen.size(), kHeld);
        EXPECT_EQ(std::set<const es_message_t*>(seen.begin(), seen.end()).size(), kHeld);
        for (size_t i = 0; i < kHeld; ++i) {
            const es_message_t* message = seen[i];
            EXPECT_EQ(textOf(message->event.exec.target->executable->path), "/bin/tool" + std::to_string(i));
            ASSERT_EQ(es_exec_arg_count(&message->event.exec), 1u);
            EXPECT_EQ(textOf(es_exec_arg(&message->event.exec, 0)), std::to_string(i));
            es_respond_auth_result(client.get(), message, ES_AUTH_RESULT_ALLOW, false);
        }
        for (const es_message_t* message : seen) es_release_message(message);
        EXPECT_EQ(current.liveMessages(), 0u);
        EXPECT_EQ(current.answerCount(), kHeld);
        EXPECT_TRUE(current.faults().empty());
    };
    holdAndCheck(*facility);
    holdAndCheck(*facility);  // into the same facility's spares
    for (int round = 0; round < 2; ++round) {
        auto next = std::make_shared<Facility>(clock);
        ScopedFacility scoped(next);
        holdAndCheck(*next);
    }
}

// Envelopes are carved from reused memory only where no sanitizer watches
// the heap: under AddressSanitizer a message read after its facility ended
// must still be reported, not quietly read from memory kept for the next.
// Only an AddressSanitizer build watches freed envelopes, so only there is
// this test built.
#if QM_ADDRESS_SANITIZER
TEST(FacilityMemory, MessageReadAfterItsFacilityEndedIsReportedByAddressSanitizer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const es_message_t* stale = nullptr;
    {
        ScopedFacility facility(std::make_shared<Facility>(std::make_shared<ManualClock>()));
        RawClient client(/*retain=*/true);
        const es_event_type_t close = ES_EVENT_TYPE_NOTIFY_CLOSE;
        es_subscribe(client.get(), &close, 1);
        facility->deliver(MessageBuilder::notify(close).close(file("/tmp/a"), true));
        ASSERT_TRUE(facility->waitUntilIdle());
        stale = client.seen().at(0);
        es_release_message(stale);
    }
    EXPECT_DEATH(
        {
            const volatile uint64_t* seqNum = &stale->seq_num;
            static_cast<void>(*seqNum);
        },
        "heap-use-after-free");
}
#endif

// Waiters look for an answer a moment before they sleep, and releases wake
// only the wait for the last one: a wait still ends when its answer or the
// last release comes from another thread while it sleeps, and not before.
TEST_F(FacilityTest, WaitsEndWhenTheAnswerOrTheLastReleaseComesWhileTheyWait) {
    RawClient client(/*retain=*/true);
    const es_event_type_t exec = ES_EVENT_TYPE_AUTH_EXEC;
    es_subscribe(client.get(), &exec, 1);
    facility->deliver(MessageBuilder::auth(exec).exec(process("/bin/ls")));
    facility->deliver(MessageBuilder::auth(exec).exec(process("/bin/ps")));
    ASSERT_TRUE(facility->waitUntilIdle());
    const auto messages = client.seen();
    ASSERT_EQ(messages.size(), 2u);

    EXPECT_FALSE(facility->waitForAnswers(1, std::chrono::milliseconds(5)));
    std::thread answering([&] {
        for (const es_message_t* message : messages)
            es_respond_auth_result(client.get(), message, ES_AUTH_RESULT_ALLOW, false);
    });
    EXPECT_TRUE(facility->waitForAnswers(2, std::chrono::seconds(30)));
    answering.join();

    es_release_message(messages[0]);
    EXPECT_FALSE(facility->waitUntilReleased(std::chrono::milliseconds(5)));
    std::thread releasing([&] { es_release_message(messages[1]); });
    EXPECT_TRUE(facility->waitUntilReleased(std::chrono::seconds(30)));
    releasing.join();
    EXPECT_EQ(facility->liveMessages(), 0u);
    EXPECT_TRUE(facility->faults().empty());
}

// The delivery thread looks for work a moment before it parks: messages
// delivered one at a time, each as the last one was answered or a little
// later, land before, during and after that moment, and each still reaches
// the client without a wake-up lost between its look and its sleep.
TEST_F(FacilityTest, MessagesDeliveredAroundTheDeliveryThreadsParkingEachReachTheClient) {
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client,
                            [](es_client_t* self, const es_message_t* message) {
                                es_respond_auth_result(self, message, ES_AUTH_RESULT_ALLOW, false);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t exec = ES_EVENT_TYPE_AUTH_EXEC;
    ASSERT_EQ(es_subscribe(client, &exec, 1), ES_RETURN_SUCCESS);
    constexpr size_t kRounds = 3000;
    for (size_t round = 0; round < kRounds; ++round) {
        // Pauses from none to past the look before parking, a few microseconds apart.
        const auto pause = std::chrono::microseconds(round % 31);
        for (const auto until = std::chrono::steady_clock::now() + pause;
             std::chrono::steady_clock::now() < until;) {
        }
        ASSERT_EQ(facility->deliver(MessageBuilder::auth(exec).exec(process("/bin/ls"))), 1u);
        ASSERT_TRUE(facility->waitForAnswers(round + 1, std::chrono::seconds(30))) << "round " << round;
    }
    EXPECT_TRUE(facility->waitUntilReleased());
    EXPECT_TRUE(facility->faults().empty());
    es_delete_client(client);
}

// The facility knows a message as live from its delivery to its last
// release, whatever the number alive at once: thousands held and then
// released from several threads in an order of their own are each found once
// and forgotten once, and a message released again afterwards is a fault, not
// a use of its memory.
TEST_F(FacilityTest, EveryLiveMessageIsKnownUntilItsLastReleaseHoweverManyAreAlive) {
    RawClient client(/*retain=*/true);
    const es_event_type_t close = ES_EVENT_TYPE_NOTIFY_CLOSE;
    es_subscribe(client.get(), &close, 1);
    constexpr size_t kMessages = 5000;
    for (size_t i = 0; i < kMessages; ++i)
        facility->deliver(MessageBuilder::notify(close).close(file("/tmp/f" + std::to_string(i)), false));
    ASSERT_TRUE(facility->waitUntilIdle());
    const auto messages = client.seen();
    ASSERT_EQ(messages.size(), kMessages);
    EXPECT_EQ(facility->liveMessages(), kMessages);

    constexpr size_t kThreads = 4;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread takes every fourth message, odd ones from the back,
            // so that threads meet in the middle.
            for (size_t k = 0; k < kMessages / kThreads; ++k) {
                const size_t step = t % 2 ? kMessages / kThreads - 1 - k : k;
                const es_message_t* message = messages[step * kThreads + t];
                es_retain_message(message);
                es_release_message(message);
                es_release_message(message);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(facility->liveMessages(), 0u);
    EXPECT_TRUE(facility->faults().empty());

    es_release_message(messages[kMessages / 2]);
    es_retain_message(messages.front());
    std::vector<FaultKind> kinds;
    for (const auto& fault : facility->faults()) kinds.push_back(fault.kind);
    EXPECT_EQ(kinds, (std::vector<FaultKind>{FaultKind::unbalancedRelease, FaultKind::unknownMessage}));
}

// The registry marks the slot a message left with a value no message has:
// an address equal to that mark, which a caller can pass as easily as any
// other it never got, matched the first left slot its search passed and was
// taken for a live message, whose memory the retain then used.
TEST_F(FacilityTest, AnAddressEqualToTheLeftSlotMarkIsAnUnknownMessage) {
    RawClient client(/*retain=*/true);
    const es_event_type_t close = ES_EVENT_TYPE_NOTIFY_CLOSE;
    es_subscribe(client.get(), &close, 1);
    const auto* mark = reinterpret_cast<const es_message_t*>(uintptr_t{1});
    // Each round holds more messages at once than the last, so the tables
    // grow and are left with a different spread of left slots, one of which
    // likely lies where the search for the mark begins.
    constexpr size_t kRounds = 4;
    size_t released = 0;
    for (size_t round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < size_t{2000} << round; ++i)
            facility->deliver(MessageBuilder::notify(close).close(file("/tmp/f"), false));
        ASSERT_TRUE(facility->waitUntilIdle());
        const auto messages = client.seen();
        for (size_t i = released; i < messages.size(); ++i) es_release_message(messages[i]);
        released = messages.size();
        ASSERT_EQ(facility->liveMessages(), 0u);
        es_retain_message(mark);
        es_release_message(mark);
    }
    std::vector<FaultKind> kinds;
    for (const auto& fault : facility->faults()) kinds.push_back(fault.kind);
    std::vector<FaultKind> expected;
    for (size_t round = 0; round < kRounds; ++round) {
        expected.push_back(FaultKind::unknownMessage);
        expected.push_back(FaultKind::unbalancedRelease);
    }
    EXPECT_EQ(kinds, expected);
}

// Delivery passes over a client by bits kept beside its subscriptions: each
// kind, from the first to the last the facility knows and beyond, reaches a
// client subscribed to it alone, and its neighbours do not.
TEST_F(FacilityTest, EachKindReachesAClientSubscribedToItAloneAndNoNeighbourDoes) {
    RawClient client;
    std::vector<uint32_t> kinds;
    for (uint32_t kind = 0; kind <= ES_EVENT_TYPE_LAST; ++kind) kinds.push_back(kind);
    for (uint32_t kind : {255u, 256u, 1000u}) kinds.push_back(kind);
    for (uint32_t kind : kinds) {
        SCOPED_TRACE(kind);
        const auto type = static_cast<es_event_type_t>(kind);
        ASSERT_EQ(es_unsubscribe_all(client.get()), ES_RETURN_SUCCESS);
        ASSERT_EQ(es_subscribe(client.get(), &type, 1), ES_RETURN_SUCCESS);
        for (uint32_t other : {kind - 1, kind, kind + 1}) {
            if (kind == 0 && other != kind) continue;
            EXPECT_EQ(facility->deliver(MessageBuilder::notify(static_cast<es_event_type_t>(other))),
                      other == kind ? 1u : 0u)
                << other;
        }
    }
    ASSERT_TRUE(facility->waitUntilIdle());
    EXPECT_EQ(client.types().size(), kinds.size());
}

// Subscriptions that change while messages are delivered: each message is
// either queued whole to the client or not at all, as delivery reported, and
// a process the client keeps muted stays muted throughout.
TEST_F(FacilityTest, SubscriptionsChangingDuringDeliveryLeaveEachMessageDeliveredOrNot) {
    RawClient client;
    const es_event_type_t kept = ES_EVENT_TYPE_NOTIFY_EXIT;
    const es_event_type_t toggled = ES_EVENT_TYPE_NOTIFY_CLOSE;
    const audit_token_t mutedToken = process("/usr/bin/muted", 777).auditToken();
    ASSERT_EQ(es_mute_process(client.get(), &mutedToken), ES_RETURN_SUCCESS);
    constexpr int kMessages = 20'000;
    std::atomic<bool> done{false};
    std::thread changer([&] {
        const es_event_type_t both[] = {kept, toggled};
        while (!done.load()) {
            es_subscribe(client.get(), both, 2);
            es_unsubscribe_all(client.get());
            es_subscribe(client.get(), &kept, 1);
        }
    });
    // Wait until the kept kind is subscribed before counting on it.
    while (facility->deliver(MessageBuilder::notify(kept)) == 0) {
    }
    size_t expected = 1;
    size_t toggledDelivered = 0;
    for (int i = 0; i < kMessages; ++i) {
        toggledDelivered += facility->deliver(MessageBuilder::notify(toggled).close(file("/tmp/t"), false));
        const size_t keptDelivered = facility->deliver(MessageBuilder::notify(kept));
        // Between an unsubscribe and the next subscribe the kept kind is
        // briefly off as well: it may miss, but the muted process never gets
        // through.
        expected += keptDelivered;
        EXPECT_EQ(facility->deliver(MessageBuilder::notify(kept).from(process("/usr/bin/muted", 777))), 0u);
    }
    done = true;
    changer.join();
    ASSERT_TRUE(facility->waitUntilIdle());
    ASSERT_TRUE(facility->waitUntilReleased());
    const auto types = client.types();
    EXPECT_EQ(types.size(), expected + toggledDelivered);
    EXPECT_EQ(static_cast<size_t>(std::count(types.begin(), types.end(), toggled)), toggledDelivered);
    EXPECT_TRUE(facility->faults().empty());
}

// The last holder of a client, and through it of the facility, may be a
// message let go of on a product thread while the client is deleted, or the
// facility ends, on another: each release is done with both before the last
// of them goes, and the last release frees them.
TEST_F(FacilityTest, LastReleasesRacingTheEndOfTheirClientAndFacilityLeaveBothFreed) {
    for (const bool deleteClient : {true, false}) {
        SCOPED_TRACE(deleteClient ? "client deleted" : "client left to the facility");
        for (int round = 0; round < 200; ++round) {
            // Its own clock, which only the facility's internals hold, tells
            // when they are gone: a weak count on them would keep their
            // memory, and the sanitizers from seeing a use of it.
            auto roundClock = std::make_shared<ManualClock>();
            const std::weak_ptr<ManualClock> heldByInternals = roundClock;
            auto own = std::make_shared<Facility>(std::move(roundClock));
            std::optional<ScopedFacility> installed(std::in_place, own);
            std::mutex heldMutex;
            std::vector<const es_message_t*> held;
            es_client_t* client = nullptr;
            ASSERT_EQ(es_new_client(&client,
                                    [&](es_client_t*, const es_message_t* message) {
                                        es_retain_message(message);
                                        std::lock_guard lock(heldMutex);
                                        held.push_back(message);
                                    }),
                      ES_NEW_CLIENT_RESULT_SUCCESS);
            const es_event_type_t close = ES_EVENT_TYPE_NOTIFY_CLOSE;
            es_subscribe(client, &close, 1);
            constexpr size_t kMessages = 16;
            for (size_t i = 0; i < kMessages; ++i)
                own->deliver(MessageBuilder::notify(close).close(file("/tmp/f"), false));
            ASSERT_TRUE(own->waitUntilIdle());
            ASSERT_EQ(held.size(), kMessages);

            // Half the messages are let go of while the client and the
            // facility end, the rest once they have: one of those holds the
            // last count, and the threads race for which.
            std::atomic<bool> go{false};
            std::atomic<bool> ended{false};
            std::vector<std::thread> releasers;
            for (size_t t = 0; t < 4; ++t)
                releasers.emplace_back([&, t] {
                    while (!go.load()) {
                    }
                    for (size_t i = t; i < kMessages / 2; i += 4) es_release_message(held[i]);
                    while (!ended.load()) {
                    }
                    for (size_t i = kMessages / 2 + t; i < kMessages; i += 4) es_release_message(held[i]);
                });
            go = true;
            if (deleteClient) es_delete_client(client);
            installed.reset();
            own.reset();
            ended = true;
            for (auto& releaser : releasers) releaser.join();
            EXPECT_TRUE(heldByInternals.expired());
        }
    }
}

// Calls made on different threads are journaled in the order they were made:
// threads take turns, each call handed on to the next thread, and the journal
// lists them turn by turn.
TEST_F(FacilityTest, JournalListsCallsOfManyThreadsInTheOrderTheyWereMade) {
    RawClient client;
    constexpr int kThreads = 4;
    constexpr int kTurns = 400;
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int mine = t; mine < kTurns; mine += kThreads) {
                while (turn.load() != mine) std::this_thread::yield();
                es_mute_path(client.get(), ("/" + std::to_string(mine)).c_str(), ES_MUTE_PATH_TYPE_LITERAL);
                turn.store(mine + 1);
            }
        });
    for (auto& thread : threads) thread.join();
    const auto calls = facility->calls(CallKind::mutePath);
    ASSERT_EQ(calls.size(), static_cast<size_t>(kTurns));
    for (int i = 0; i < kTurns; ++i) EXPECT_EQ(calls[i].path, "/" + std::to_string(i));
}

// A cleared journal gives its memory back at once, and threads still
// appending take it for their next entries: a reader racing both sees only
// whole entries, each thread's in the order they were made.
TEST_F(FacilityTest, JournalClearedWhileThreadsAppendShowsWholeEntriesInTheirOrder) {
    RawClient client;
    constexpr int kWriters = 3;
    constexpr int kCalls = 6'000;  // several chunks a writer between clears
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t)
        threads.emplace_back([&, t] {
            const std::string prefix = "/w" + std::to_string(t) + "/";
            for (int i = 0; i < kCalls; ++i)
                es_mute_path(client.get(), (prefix + std::to_string(i)).c_str(), ES_MUTE_PATH_TYPE_LITERAL);
            --writing;
        });
    threads.emplace_back([&] {
        while (writing.load() > 0) {
            facility->clearJournal();
            std::this_thread::yield();
        }
    });
    size_t reads = 0;
    do {
        std::array<int, kWriters> last;
        last.fill(-1);
        for (const auto& call : facility->calls(CallKind::mutePath)) {
            int writer = -1;
            int index = -1;
            ASSERT_EQ(std::sscanf(call.path.c_str(), "/w%d/%d", &writer, &index), 2) << call.path;
            ASSERT_TRUE(writer >= 0 && writer < kWriters) << call.path;
            ASSERT_GT(index, last[writer]) << call.path;
            ASSERT_LT(index, kCalls) << call.path;
            last[writer] = index;
        }
        ++reads;
    } while (writing.load() > 0);
    for (auto& thread : threads) thread.join();
    EXPECT_GT(reads, 0u);
}

// The journal's memory is handed from a cleared or ended journal to the
// next, or reserved ahead: entries spanning many chunks come back whole and
// in order, and a journal on reused memory shows none of its former entries.
TEST_F(FacilityTest, JournalOnReusedMemoryHoldsOnlyItsOwnCallsInOrder) {
    constexpr int kCalls = 5'000;  // several chunks of full and plain calls alike
    const auto journalCalls = [](es_client_t* client, const std::string& prefix) {
        for (int i = 0; i < kCalls; ++i) {
            es_mute_path(client, (prefix + std::to_string(i)).c_str(), ES_MUTE_PATH_TYPE_LITERAL);
            es_clear_cache(client);
        }
    };
    const auto expectCalls = [](const Facility& journal, const std::string& prefix) {
        const auto paths = journal.calls(CallKind::mutePath);
        ASSERT_EQ(paths.size(), static_cast<size_t>(kCalls));
        for (int i = 0; i < kCalls; ++i) ASSERT_EQ(paths[i].path, prefix + std::to_string(i));
        EXPECT_EQ(journal.calls(CallKind::clearCache).size(), static_cast<size_t>(kCalls));
    };

    {
        RawClient client;
        journalCalls(client.get(), "/first/");
        expectCalls(*facility, "/first/");
        facility->clearJournal();
        EXPECT_TRUE(facility->calls().empty());
        journalCalls(client.get(), "/second/");
        expectCalls(*facility, "/second/");
    }

    // Memory reserved ahead, in one mapping, serves the next journal alike.
    Facility::reserveMemory(size_t{8} << 20);
    ScopedFacility next(std::make_shared<Facility>(clock));
    EXPECT_TRUE(next->calls().empty());
    RawClient client;
    journalCalls(client.get(), "/next/");
    ASSERT_EQ(next->calls().front().kind, CallKind::newClient);
    expectCalls(*next, "/next/");
}

}  // namespace
}  // namespace qm::es
