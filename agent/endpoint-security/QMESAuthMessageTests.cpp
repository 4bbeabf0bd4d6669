#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/endpoint-security/QMESMessage.h"
#include "agent/endpoint-security/testing/ESHarness.h"
#include "shared/foundation/QMJSONEncoding.h"

namespace qm {
namespace {

using es::CallKind;
using es::file;
using es::MessageBuilder;
using es::process;
using test::ESHarness;
using A = QMESAuthEventType;
using namespace std::chrono_literals;

TEST(ESAuthResult, AnswersReachTheFacilityAsFlagsOrResults) {
    struct Case {
        es_event_type_t type;
        QMESAuthResult result;
        bool flagsAnswer;
        uint32_t flags;
        es_auth_result_t answer;
    };
    const Case cases[] = {
        {ES_EVENT_TYPE_AUTH_OPEN, QMESAuthResult::allowWithCaching, true, 0xffffffff, ES_AUTH_RESULT_ALLOW},
        {ES_EVENT_TYPE_AUTH_OPEN, QMESAuthResult::blockNoCaching, true, 0, ES_AUTH_RESULT_ALLOW},
        {ES_EVENT_TYPE_AUTH_OPEN, QMESAuthResult::readonlyWithCaching, true, 0xfffffffd,
         ES_AUTH_RESULT_ALLOW},
        {ES_EVENT_TYPE_AUTH_RENAME, QMESAuthResult::readonlyWithCaching, false, 0, ES_AUTH_RESULT_DENY},
        {ES_EVENT_TYPE_AUTH_RENAME, QMESAuthResult::blockNoCaching, false, 0, ES_AUTH_RESULT_DENY},
        {ES_EVENT_TYPE_AUTH_EXEC, QMESAuthResult::allowNoCaching, false, 0, ES_AUTH_RESULT_ALLOW},
    };
    for (const auto& c : cases) {
        ESHarness h;
        h.startClient({}, {A::open, A::rename, A::exec});
        h.delegate->onAuth = [&](QMESEventMessageCore& message) {
            EXPECT_TRUE(message.respond(c.result));
            EXPECT_FALSE(message.respond(QMESAuthResult::allowNoCaching));
        };
        MessageBuilder message = MessageBuilder::auth(c.type);
        if (c.type == ES_EVENT_TYPE_AUTH_OPEN) message.open(file("/tmp/a"), FREAD | FWRITE);
        if (c.type == ES_EVENT_TYPE_AUTH_RENAME) message.renameToExisting(file("/tmp/a"), file("/tmp/b"));
        if (c.type == ES_EVENT_TYPE_AUTH_EXEC) message.exec(process("/bin/ls"));
        h.deliver(message);

        const auto answers = h.facility->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].flagsAnswer, c.flagsAnswer);
        if (c.flagsAnswer)
            EXPECT_EQ(answers[0].flags, c.flags);
        else
            EXPECT_EQ(answers[0].result, c.answer);
        EXPECT_EQ(answers[0].cache, c.result.cache);
        // The regular answer dropped the guard: time passing sends nothing.
        h.advance(120s);
        EXPECT_EQ(h.facility->answerCount(), 1u);
        EXPECT_TRUE(h.faultKinds().empty());
    }
}

TEST(ESAuthResult, PredicatesAndKeyedJSON) {
    EXPECT_TRUE(QMESAuthResult::readonlyNoCaching.isBlockedOrReadonlyResult());
    EXPECT_FALSE(QMESAuthResult::allowWithCaching.isBlockedOrReadonlyResult());
    EXPECT_TRUE(QMESAuthResult::blockWithCaching.isBlockedResult());
    EXPECT_TRUE(QMESAuthResult::allowNoCaching.isAllowedResult());

    EXPECT_EQ(encodeJSON(QMESAuthResult::blockWithCaching),
              nlohmann::json::parse(R"({"cache": true, "accessType": {"block": {}}})"));
    EXPECT_EQ(
        decodeWithFullErrorDescription<QMESAuthResult>(R"({"cache":false,"accessType":{"readonly":{}}})"),
        QMESAuthResult::readonlyNoCaching);
    for (const char* bad :
         {R"({"cache":false,"accessType":{}})", R"({"cache":false,"accessType":{"allow":{},"block":{}}})"}) {
        try {
            decodeWithFullErrorDescription<QMESAuthResult>(bad);
            ADD_FAILURE() << bad;
        } catch (const JSONDecoderError& error) {
            EXPECT_NE(std::string(error.what()).find("Invalid number of keys found, expected one."),
                      std::string::npos)
                << error.what();
        }
    }
}

class AuthMessageGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        h.startClient({}, {A::open, A::exec});
        h.delegate->onAuth = nullptr;  // nobody decides
    }
    // A bare client that retains every AUTH signal it is given, after `count`
    // signals were delivered to it with guard times `spacing` apart, in no
    // order, from two seconds on.
    struct RetainedSignals {
        es_client_t* client = nullptr;
        std::mutex mutex;
        std::vector<const es_message_t*> raw;
    };
    void retainSpreadSignals(RetainedSignals& into, int count, uint64_t spacing) {
        ASSERT_EQ(es_new_client(&into.client,
                                [&into](es_client_t*, const es_message_t* message) {
                                    es_retain_message(message);
                                    std::lock_guard lock(into.mutex);
                                    into.raw.push_back(message);
                                }),
                  ES_NEW_CLIENT_RESULT_SUCCESS);
        const es_event_type_t signal = ES_EVENT_TYPE_AUTH_SIGNAL;
        ASSERT_EQ(es_subscribe(into.client, &signal, 1), ES_RETURN_SUCCESS);
        const uint64_t start = h.clock->uptimeNanoseconds();
        for (int i = 0; i < count; ++i) {
            const uint64_t spread = static_cast<uint64_t>((i * 7919) % count) * spacing;
            h.facility->deliver(MessageBuilder::auth(signal)
                                    .signal(process("/bin/kill"), 9)
                                    .deadline(start + 2'000'000'000ull + spread));
        }
        ASSERT_TRUE(h.facility->waitUntilIdle());
        ASSERT_EQ(into.raw.size(), static_cast<size_t>(count));
    }
    // Lets the threads go with the clock just short of the first guard time,
    // runs it through every guard time in steps while they work, then on to
    // where what was armed after its guard time is due.
    void runThroughEveryGuardTime(std::barrier<>& ready, std::vector<std::thread>& threads) {
        h.clock->advance(990ms);
        ready.arrive_and_wait();
        for (int step = 0; step < 40; ++step) h.clock->advance(8ms);
        for (auto& thread : threads) thread.join();
        h.advance(10ms);
    }
    // Lets go of the retained signals: each was answered exactly once, and
    // nothing was reported amiss.
    void releaseExpectingEachAnsweredOnce(const std::vector<const es_message_t*>& raw) {
        for (const es_message_t* message : raw) es_release_message(message);
        EXPECT_TRUE(h.facility->waitUntilReleased());
        EXPECT_EQ(h.facility->answerCount(), raw.size());
        EXPECT_TRUE(h.faultKinds().empty());
    }

    ESHarness h;
};

TEST_F(AuthMessageGuard, UnansweredMessageIsAllowedUncachedOneSecondBeforeTheDeadline) {
    const uint64_t deadline = h.clock->uptimeNanoseconds() + 30'000'000'000ull;
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).open(file("/tmp/a"), FREAD).deadline(deadline));
    ASSERT_EQ(h.delegate->authFilesystem().size(), 1u);

    h.advance(29s - 1ns);
    EXPECT_EQ(h.facility->answerCount(), 0u);

    h.clock->advance(1ns);
    ASSERT_TRUE(h.facility->waitForAnswers(1));
    const auto answer = h.facility->answers().at(0);
    EXPECT_EQ(answer.answeredAt, deadline - 1'000'000'000ull);
    EXPECT_TRUE(answer.flagsAnswer);
    EXPECT_EQ(answer.flags, 0xffffffffu);
    EXPECT_FALSE(answer.cache);

    // A decider that comes later learns it was too late.
    EXPECT_FALSE(h.delegate->authFilesystem()[0]->respond(QMESAuthResult::blockWithCaching));
    h.delegate->clear();
    EXPECT_TRUE(h.facility->waitUntilReleased());
    EXPECT_EQ(h.facility->answerCount(), 1u);
    EXPECT_TRUE(h.faultKinds().empty());
}

// Messages whose class their kind fixes are made in one block with their
// wrapper: the guard still answers one held by its decider at its guard time,
// the decider learns it came too late, and the message goes with its holder.
TEST(AuthMessageInOneBlock, MessagesMadeWithTheirWrapperAreAnsweredByTheGuardWhileHeld) {
    struct Case {
        const char* name;
        MessageBuilder message;
        bool execute;
    };
    const Case cases[] = {
        {"exec", MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")), true},
        {"signal", MessageBuilder::auth(ES_EVENT_TYPE_AUTH_SIGNAL).signal(process("/bin/kill"), 9), true},
        {"executable mmap",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP).mmap(file("/tmp/lib.dylib"), ES_PROT_EXEC, 0), true},
        {"writable mmap",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP).mmap(file("/tmp/data"), ES_PROT_WRITE, ES_MAP_SHARED),
         false},
        {"rename",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME).renameToExisting(file("/tmp/a"), file("/tmp/b")),
         false},
    };
    ESHarness all;
    all.startClient({}, {A::exec, A::signal, A::mmap, A::rename});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        all.facility->clearJournal();
        const uint64_t before = all.facility->answerCount();
        const uint64_t deadline = all.clock->uptimeNanoseconds() + 30'000'000'000ull;
        all.deliver(MessageBuilder(c.message).deadline(deadline));
        std::shared_ptr<QMESEventMessageCore> held;
        {
            const auto execute = all.delegate->authExecute();
            const auto filesystem = all.delegate->authFilesystem();
            ASSERT_EQ(execute.size(), c.execute ? 1u : 0u);
            ASSERT_EQ(filesystem.size(), c.execute ? 0u : 1u);
            if (c.execute)
                held = execute[0];
            else
                held = filesystem[0];
        }

        all.advance(29s - 1ns);
        EXPECT_EQ(all.facility->answerCount(), before);
        all.clock->advance(1ns);
        ASSERT_TRUE(all.facility->waitForAnswers(before + 1));
        const auto answer = all.facility->answers().back();
        EXPECT_EQ(answer.answeredAt, deadline - 1'000'000'000ull);
        EXPECT_EQ(answer.result, ES_AUTH_RESULT_ALLOW);
        EXPECT_FALSE(answer.cache);

        EXPECT_FALSE(held->respond(QMESAuthResult::blockWithCaching));
        held.reset();
        all.delegate->clear();
        EXPECT_TRUE(all.facility->waitUntilReleased());
        EXPECT_EQ(all.facility->answerCount(), before + 1);
        EXPECT_EQ(all.facility->calls(CallKind::retainMessage).size(), 1u);
        EXPECT_EQ(all.facility->calls(CallKind::releaseMessage).size(), 1u);
        EXPECT_TRUE(all.faultKinds().empty());
    }
}

// A message already due when it comes is answered before its delegate
// sees it, so a decider learns at once that its verdict is too late.
TEST_F(AuthMessageGuard, DeadlineTooCloseOrPastIsAnsweredAtOnce) {
    const uint64_t now = h.clock->uptimeNanoseconds();  // one second after boot
    std::vector<bool> answeredBeforeTheDelegate;
    h.delegate->onAuth = [&](QMESEventMessageCore& message) {
        answeredBeforeTheDelegate.push_back(!message.respond(QMESAuthResult::blockWithCaching));
    };
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")).deadline(now - 500'000'000));
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")).deadline(now + 500'000'000));
    ASSERT_TRUE(h.facility->waitForAnswers(2));
    for (const auto& answer : h.facility->answers()) {
        EXPECT_EQ(answer.result, ES_AUTH_RESULT_ALLOW);
        EXPECT_FALSE(answer.cache);
        EXPECT_EQ(answer.answeredAt, now);
    }
    EXPECT_EQ(answeredBeforeTheDelegate, (std::vector<bool>{true, true}));
    // A deadline a moment more than a second away still waits for its guard.
    h.deliver(
        MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")).deadline(now + 1'000'000'001));
    EXPECT_EQ(answeredBeforeTheDelegate, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(h.facility->answers().back().result, ES_AUTH_RESULT_DENY);
    EXPECT_EQ(QMESAuthMessage::guardTime(999'999'999), 0u);
    EXPECT_EQ(QMESAuthMessage::guardTime(5'000'000'000), 4'000'000'000u);
}

TEST_F(AuthMessageGuard, MessageDroppedUnansweredIsAllowedOnItsWayOut) {
    h.delegate->keep = false;
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")));
    ASSERT_EQ(h.facility->answerCount(), 1u);
    const auto answer = h.facility->answers()[0];
    EXPECT_EQ(answer.result, ES_AUTH_RESULT_ALLOW);
    EXPECT_FALSE(answer.cache);
    EXPECT_TRUE(h.facility->waitUntilReleased());
    EXPECT_TRUE(h.faultKinds().empty());
}

// One guard serves all of a client's messages, whatever order their deadlines
// come in: each unanswered message is answered exactly at its own guard time,
// one answered by its decider is not answered again, and none is answered early.
TEST_F(AuthMessageGuard, SharedGuardAnswersEachMessageAtItsOwnTimeInAnyDeadlineOrder) {
    struct Case {
        std::chrono::nanoseconds deadlineAfterNow;
        bool decided;
    };
    const std::vector<Case> cases = {
        {30s, false}, {10s, false}, {20s, true}, {10s + 1ns, false}, {40s, false}, {5s, true}, {25s, false},
    };
    const uint64_t start = h.clock->uptimeNanoseconds();
    for (const auto& c : cases)
        h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                      .exec(process("/bin/ls"))
                      .deadline(start + static_cast<uint64_t>(c.deadlineAfterNow.count())));
    auto messages = h.delegate->authExecute();
    ASSERT_EQ(messages.size(), cases.size());
    size_t expected = 0;
    for (size_t i = 0; i < cases.size(); ++i)
        if (cases[i].decided) expected += messages[i]->respond(QMESAuthResult::blockNoCaching);
    ASSERT_EQ(h.facility->answerCount(), expected);

    std::vector<uint64_t> guardTimes;
    for (const auto& c : cases)
        if (!c.decided)
            guardTimes.push_back(start + static_cast<uint64_t>((c.deadlineAfterNow - 1s).count()));
    std::sort(guardTimes.begin(), guardTimes.end());
    for (const uint64_t at : guardTimes) {
        h.clock->advance(std::chrono::nanoseconds(at - 1 - h.clock->uptimeNanoseconds()));
        ASSERT_TRUE(h.facility->waitUntilIdle());
        EXPECT_EQ(h.facility->answerCount(), expected) << "early answer before " << at;
        h.clock->advance(1ns);
        ASSERT_TRUE(h.facility->waitForAnswers(++expected));
    }

    const auto answers = h.facility->answers();
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& answer = *std::find_if(answers.begin(), answers.end(), [&](const es::Answer& a) {
            return a.deadline == start + static_cast<uint64_t>(c.deadlineAfterNow.count());
        });
        EXPECT_EQ(answer.result, c.decided ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW) << i;
        if (!c.decided) {
            EXPECT_EQ(answer.answeredAt, answer.deadline - 1'000'000'000ull) << i;
        }
    }
    messages.clear();
    h.delegate->clear();
    EXPECT_TRUE(h.facility->waitUntilReleased());
    EXPECT_EQ(h.facility->answerCount(), cases.size());
    EXPECT_TRUE(h.faultKinds().empty());
}

// Enough messages that every heap of the guard holds several levels, with
// deadlines in no order and every third one answered by its decider, so that
// entries leave from the middle of the heaps: each of the rest is still
// answered exactly at its own guard time.
TEST_F(AuthMessageGuard, ManyMessagesLeavingFromTheMiddleOfTheHeapsKeepTheRestAtTheirOwnTimes) {
    constexpr int kMessages = 96;
    const uint64_t start = h.clock->uptimeNanoseconds();
    const auto deadlineOf = [start](int i) {
        return start + 5'000'000'000ull + static_cast<uint64_t>((i * 37) % kMessages) * 10'000'000ull;
    };
    const auto decided = [](int i) { return i % 3 == 1; };
    for (int i = 0; i < kMessages; ++i)
        h.deliver(
            MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")).deadline(deadlineOf(i)));
    auto messages = h.delegate->authExecute();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages));
    size_t expected = 0;
    for (int i = 0; i < kMessages; ++i)
        if (decided(i)) expected += messages[i]->respond(QMESAuthResult::blockNoCaching);
    ASSERT_EQ(h.facility->answerCount(), expected);

    std::vector<uint64_t> guardTimes;
    for (int i = 0; i < kMessages; ++i)
        if (!decided(i)) guardTimes.push_back(deadlineOf(i) - 1'000'000'000ull);
    std::sort(guardTimes.begin(), guardTimes.end());
    for (const uint64_t at : guardTimes) {
        h.clock->advance(std::chrono::nanoseconds(at - h.clock->uptimeNanoseconds()));
        ASSERT_TRUE(h.facility->waitForAnswers(++expected)) << "no answer at " << at;
    }

    for (const auto& answer : h.facility->answers()) {
        const bool deniedByDecider = answer.result == ES_AUTH_RESULT_DENY;
        if (!deniedByDecider) {
            EXPECT_EQ(answer.answeredAt, answer.deadline - 1'000'000'000ull) << answer.seqNum;
        }
    }
    messages.clear();
    h.delegate->clear();
    EXPECT_TRUE(h.facility->waitUntilReleased());
    EXPECT_EQ(h.facility->answerCount(), static_cast<size_t>(kMessages));
    EXPECT_TRUE(h.faultKinds().empty());
}

// The delegate, the guard and the last holder's release race for every
// message; exactly one answer may leave, and none may be missing.
TEST_F(AuthMessageGuard, RaceOfDeciderGuardAndDestructorAnswersExactlyOnce) {
    constexpr int kMessages = 200;
    std::vector<test::RecordingESDelegate::AuthExecute> messages;
    for (int i = 0; i < kMessages; ++i) {
        const uint64_t deadline = h.clock->uptimeNanoseconds() + 2'000'000'000ull + i;
        h.facility->deliver(
            MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls")).deadline(deadline));
    }
    ASSERT_TRUE(h.facility->waitUntilIdle());
    messages = h.delegate->authExecute();
    h.delegate->clear();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages));

    std::atomic<int> decidedTrue{0};
    std::barrier start(3);
    std::thread decider([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kMessages; i += 2)
            if (messages[i]->respond(QMESAuthResult::blockNoCaching)) ++decidedTrue;
    });
    std::thread releaser([&] {
        start.arrive_and_wait();
        for (int i = 1; i < kMessages; i += 2) messages[i].reset();
    });
    start.arrive_and_wait();
    h.clock->advance(1s + 200ns);  // every guard is due
    decider.join();
    releaser.join();
    messages.clear();

    ASSERT_TRUE(h.facility->waitForAnswers(kMessages));
    EXPECT_TRUE(h.facility->waitUntilReleased());
    EXPECT_EQ(h.facility->answerCount(), static_cast<size_t>(kMessages));
    EXPECT_TRUE(h.faultKinds().empty());
    int denied = 0;
    for (const auto& answer : h.facility->answers()) denied += answer.result == ES_AUTH_RESULT_DENY;
    EXPECT_EQ(denied, decidedTrue.load());
}

// Messages armed on several threads at once, while the clock runs through
// their guard times and the guard fires again and again: none is stranded by
// an arm that meets the firing timer, and each is answered once, by its guard,
// before its deadline.
TEST_F(AuthMessageGuard, MessagesArmedOnManyThreadsWhileTheGuardFiresAreEachAnsweredOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    constexpr int kMessages = kThreads * kPerThread;
    // Guard times spread over 300 ms from one second on, in no order.
    RetainedSignals signals;
    ASSERT_NO_FATAL_FAILURE(retainSpreadSignals(signals, kMessages, 500'000ull));
    es_client_t* const client = signals.client;
    const std::vector<const es_message_t*>& raw = signals.raw;

    const auto guard = QMESDeadlineGuard::create(h.clock, h.guardQueue);
    std::vector<std::vector<std::shared_ptr<QMESAuthMessage>>> armed(kThreads);
    std::barrier ready(kThreads + 1);
    std::vector<std::thread> armers;
    for (int t = 0; t < kThreads; ++t)
        armers.emplace_back([&, t] {
            ready.arrive_and_wait();
            for (int i = t; i < kMessages; i += kThreads)
                armed[t].push_back(QMESAuthMessage::create(client, raw[i], guard));
        });
    runThroughEveryGuardTime(ready, armers);

    ASSERT_TRUE(h.facility->waitForAnswers(kMessages));
    EXPECT_EQ(guard->watchedCount(), 0u);
    for (const auto& answer : h.facility->answers()) {
        EXPECT_EQ(answer.result, ES_AUTH_RESULT_ALLOW);
        EXPECT_FALSE(answer.cache);
    }
    armed.clear();
    releaseExpectingEachAnsweredOnce(raw);
    es_delete_client(client);
}

// Arms on several threads while other threads answer or let go of the same
// messages and the clock runs through their guard times: the messages of one
// arming thread spread over the guard's heaps, so answers and releases take
// them out of heaps other than the one last armed while the timer fires.
// Each message is answered exactly once and none is left watched.
TEST_F(AuthMessageGuard, MessagesAnsweredOrDroppedOnOtherThreadsWhileArmedAcrossHeapsAreAnsweredOnce) {
    constexpr int kArmers = 3;
    constexpr int kMessages = 900;
    RetainedSignals signals;
    ASSERT_NO_FATAL_FAILURE(retainSpreadSignals(signals, kMessages, 300'000ull));
    es_client_t* const client = signals.client;
    const std::vector<const es_message_t*>& raw = signals.raw;

    // Every third message is answered by its taker, every third dropped by
    // it (answered on its way out), every third kept for the guard.
    const auto guard = QMESDeadlineGuard::create(h.clock, h.guardQueue);
    std::mutex passMutex;
    std::condition_variable passed;
    std::deque<std::pair<int, std::shared_ptr<QMESAuthMessage>>> handedOver;
    int armersLeft = kArmers;
    std::vector<std::shared_ptr<QMESAuthMessage>> kept;
    std::atomic<int> decidedTrue{0};
    std::barrier ready(kArmers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kArmers; ++t)
        threads.emplace_back([&, t] {
            ready.arrive_and_wait();
            for (int i = t; i < kMessages; i += kArmers) {
                auto message = QMESAuthMessage::create(client, raw[i], guard);
                std::lock_guard lock(passMutex);
                handedOver.emplace_back(i, std::move(message));
                passed.notify_one();
            }
            std::lock_guard lock(passMutex);
            --armersLeft;
            passed.notify_all();
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (;;) {
                std::unique_lock lock(passMutex);
                passed.wait(lock, [&] { return !handedOver.empty() || armersLeft == 0; });
                if (handedOver.empty()) return;
                auto [i, message] = std::move(handedOver.front());
                handedOver.pop_front();
                if (i % 3 == 2) {
                    kept.push_back(std::move(message));
                    continue;
                }
                lock.unlock();
                if (i % 3 == 0 && message->respondOnce(QMESAuthResult::blockNoCaching)) ++decidedTrue;
                message.reset();
            }
        });
    runThroughEveryGuardTime(ready, threads);

    ASSERT_TRUE(h.facility->waitForAnswers(kMessages));
    EXPECT_EQ(guard->watchedCount(), 0u);
    kept.clear();
    releaseExpectingEachAnsweredOnce(raw);
    int denied = 0;
    for (const auto& answer : h.facility->answers()) denied += answer.result == ES_AUTH_RESULT_DENY;
    EXPECT_EQ(denied, decidedTrue.load());
    es_delete_client(client);
}

// Under a flood the decisions fill the shared pool: every worker busy or
// blocked and more blocks waiting behind them. The guard's answer waits for
// none of them: it goes out at the message's guard time.
TEST_F(AuthMessageGuard, AMessageIsAnsweredAllowAtItsGuardTimeWhileEveryWorkerOfThePoolIsBlocked) {
    RetainedSignals signals;
    ASSERT_NO_FATAL_FAILURE(retainSpreadSignals(signals, 1, 0));
    const auto guard = QMESDeadlineGuard::create(h.clock);

    // More blocks than the pool ever has workers, each held until the gate
    // opens, in ways the pool cannot see.
    constexpr int kBlocks = 600;
    const int width = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    int started = 0;
    int finished = 0;
    for (int i = 0; i < kBlocks; ++i)
        DispatchQueue::global().async([&] {
            std::unique_lock lock(gateMutex);
            ++started;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
            ++finished;
            gateChanged.notify_all();
        });
    const auto openGate = [&] {
        std::unique_lock lock(gateMutex);
        open = true;
        gateChanged.notify_all();
        EXPECT_TRUE(gateChanged.wait_for(lock, 60s, [&] { return finished == kBlocks; }));
    };
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, 30s, [&] { return started >= width; }));
    }

    auto message = QMESAuthMessage::create(signals.client, signals.raw[0], guard);
    const uint64_t guardTime = signals.raw[0]->deadline - 1'000'000'000ull;
    h.clock->advance(std::chrono::nanoseconds(guardTime - h.clock->uptimeNanoseconds()));
    const bool answered = h.facility->waitForAnswers(1, 10s);
    openGate();
    ASSERT_TRUE(answered) << "the guard's answer waited behind the pool's blocks";
    const auto answers = h.facility->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, ES_AUTH_RESULT_ALLOW);
    EXPECT_FALSE(answers[0].cache);
    EXPECT_EQ(answers[0].answeredAt, guardTime);
    message.reset();
    releaseExpectingEachAnsweredOnce(signals.raw);
    es_delete_client(signals.client);
}

}  // namespace
}  // namespace qm
