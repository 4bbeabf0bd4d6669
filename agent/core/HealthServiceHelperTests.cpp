/*
 * Checks when HealthServiceHelper lets the agent start, with its effects on the system replaced by
 * recorders. A start that waits blocks its thread until it is answered, stopped or timed out, so
 * it runs in a second thread while the test thread plays the health service, stops the helper or
 * moves a manual clock. The log lines tie the two threads together: the test waits for the nth
 * line to learn how far a start has come.
 */
#include "agent/core/HealthServiceHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "agent/core/AgentCommunication.h"
#include "agent/core/testing/AgentTestPeers.h"
#include "agent/core/testing/RecordingAgentDelegates.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Hands the health service link's coming up to the helper, as the agent does.
class HandshakeOnConnection : public test::RecordingConnectionDelegate {
  public:
    // Weak, so the fixture does not keep the helper alive: the last test takes the helper's expiry
    // as the end of its task.
    std::weak_ptr<HealthServiceHelper> helper;
    void healthServiceConnectionEstablished() override {
        if (const auto held = helper.lock()) held->startHandshake();
        RecordingConnectionDelegate::healthServiceConnectionEstablished();
    }
};

class HealthServiceHelperTest : public ::testing::Test {
  protected:
    // The helper gets a copy of these actions, but they read loads and running through the fixture
    // on each call, so a test may set either up to the moment of the start.
    HealthServiceHelperTest() {
        identity->set(test::kHealthServicePath, "com.quillmark.app");
        actions.installLaunchJobIfMissing = [this] { done.add("install"); };
        actions.loadLaunchJob = [this] {
            done.add("load");
            return loads;
        };
        actions.runningPids = [this] { return running; };
        actions.kill = [this](pid_t pid) { done.add("kill " + std::to_string(pid)); };
        actions.sleep = [this](std::chrono::nanoseconds) { done.add("sleep"); };
    }
    void TearDown() override {
        service->stop();
        service->healthServiceCommunication->stop();
    }
    std::shared_ptr<HealthServiceHelper> makeHelper() {
        auto helper = std::make_shared<HealthServiceHelper>(
            service, actions, [this](OSLogType, const std::string& line) { lines.add(line); });
        events->helper = helper;
        return helper;
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::SwitchableIdentity> identity = std::make_shared<test::SwitchableIdentity>();
    std::shared_ptr<AgentCommunication> service =
        AgentCommunication::create(identity, std::make_shared<FixedConsoleUserProvider>("alice"));
    std::shared_ptr<HandshakeOnConnection> events = std::make_shared<HandshakeOnConnection>();
    HealthServiceHelper::Actions actions;
    bool loads = true;
    std::vector<pid_t> running;
    test::EventLog done;
    test::EventLog lines;
};

// Nothing runs yet, so a launch is tried. Its failure is not held against the agent: the start
// returns true without waiting, as the missing timeout line shows.
TEST_F(HealthServiceHelperTest, ALaunchThatFailsLetsTheAgentStartAtOnce) {
    loads = false;
    EXPECT_TRUE(makeHelper()->startHealthService());
    EXPECT_EQ(done.events(), (std::vector<std::string>{"install", "load"}));
    EXPECT_EQ(lines.events(),
              (std::vector<std::string>{"Health Service Helper: Starting Health Service...",
                                        "Health Service Helper: Failed to start Health Service"}));
}

TEST_F(HealthServiceHelperTest, ARefusalIsReadOnceAndTheNextStartWithoutHandshakeTimesOutAllowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the agent takes the health service's link only from root: needs root";
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock(clock);
    service->setConnectionDelegate(events);
    service->startListening();
    const auto helper = makeHelper();

    auto first = std::async(std::launch::async, [&] { return helper->startHealthService(); });
    // The peer's false is the refusal. Connecting brings the link up, and that sets off the
    // handshake through the delegate.
    const auto health = test::Peer::connect(AgentMessageProtocols::healthService(),
                                            AgentMessageProtocols::healthServiceReverse(), {false});
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(first.get());
    EXPECT_EQ(health->recorder->events(), std::vector<std::string>{"handshakeWithAgentPid:withReply:"});

    // The first peer is still connected, but a handshake starts when a link comes up, so this
    // start gets no answer.
    auto second = std::async(std::launch::async, [&] { return helper->startHealthService(); });
    // Its launch line comes once its wait's deadline is read: only then may the clock move on.
    ASSERT_TRUE(lines.waitFor(2));
    // With the clock still, an answer left over from the first start would end this wait early.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    clock->advance(10s);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    // A start without an answer is allowed; the first start's refusal, had it been kept, would
    // show here as false.
    EXPECT_TRUE(second.get());
    EXPECT_EQ(lines.events().back(),
              "Health Service Helper: Health Service failed to connect in reasonable time");
}

TEST_F(HealthServiceHelperTest, AServiceAlreadyRunningIsNotLaunchedAndAStopEndsTheWaitAndKillsIt) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock(clock);
    // A listed pid is enough to skip the launch, but the launch job file is still looked after
    // first: install is recorded, load is not.
    running = {41, 42};
    const auto helper = makeHelper();

    auto waiting = std::async(std::launch::async, [&] { return helper->startHealthService(); });
    // A stop wakes only a start that waits, so it must not come before the start has logged this
    // line.
    ASSERT_TRUE(lines.waitFor(1));
    helper->stopHealthService();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    // The clock never moves, so only the stop can have ended the wait, and a stopped wait is no
    // refusal.
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(done.events(), (std::vector<std::string>{"install", "kill 41", "kill 42"}));
    EXPECT_EQ(lines.events(),
              (std::vector<std::string>{"Health Service Helper: Health Service is already running",
                                        "Health Service Helper: Stopping Health Service..."}));
}

// A stop wakes a start that waits for the handshake. With none waiting, its
// wake-up was kept, and the start after the stop took it for the health
// service's answer: the agent started again on the previous service's word,
// before the service it had just launched was asked anything.
TEST_F(HealthServiceHelperTest, AStartAfterAStopWaitsForAFreshHandshakeInsteadOfTheStopsWakeUp) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the agent takes the health service's link only from root: needs root";
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock(clock);
    service->setConnectionDelegate(events);
    service->startListening();
    const auto helper = makeHelper();

    auto first = std::async(std::launch::async, [&] { return helper->startHealthService(); });
    auto health = test::Peer::connect(AgentMessageProtocols::healthService(),
                                      AgentMessageProtocols::healthServiceReverse(), {true});
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    helper->stopHealthService();
    health.reset();

    auto second = std::async(std::launch::async, [&] { return helper->startHealthService(); });
    ASSERT_TRUE(lines.waitFor(3));
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    // This peer answers false where the first said true, so the result tells which of the two
    // services was heard.
    const auto relaunched = test::Peer::connect(AgentMessageProtocols::healthService(),
                                                AgentMessageProtocols::healthServiceReverse(), {false});
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(second.get());
    EXPECT_EQ(relaunched->recorder->events(), std::vector<std::string>{"handshakeWithAgentPid:withReply:"});
}

// A stop that came as a start's wait ran out, after the start had given up
// but before it stopped waiting, woke nobody: its wake-up was kept, and the
// next start took it for the answer of a service it had not asked yet.
TEST_F(HealthServiceHelperTest, AStopAsAStartGivesUpLeavesNoWakeUpForTheNextStart) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock(clock);
    // Declared first because the log callback calls it, and captured by reference, so the helper
    // does not own itself through its callback.
    std::shared_ptr<HealthServiceHelper> helper;
    bool stopped = false;
    // The log line of the given-up wait is the moment between the two.
    helper = std::make_shared<HealthServiceHelper>(service, actions, [&](OSLogType, const std::string& line) {
        lines.add(line);
        if (line == "Health Service Helper: Health Service failed to connect in reasonable time" &&
            !stopped) {
            // The second start runs out with the same line and must not be stopped as well. Set
            // before the call, as the stop logs through this callback too.
            stopped = true;
            helper->stopHealthService();
        }
    });

    auto first = std::async(std::launch::async, [&] { return helper->startHealthService(); });
    ASSERT_TRUE(lines.waitFor(1));
    clock->advance(10s);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    ASSERT_TRUE(stopped);

    auto second = std::async(std::launch::async, [&] { return helper->startHealthService(); });
    ASSERT_TRUE(lines.waitFor(4));
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    // The second wait has its own 10 seconds, from 10 to 20 on the clock.
    clock->advance(10s);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

// The service does not listen, so no link comes up. Twelve looks have eleven pauses between them:
// none before the first look and none after the last.
TEST_F(HealthServiceHelperTest, AHandshakeLooksAtTheLinkTwelveTimesThenGivesUpSilently) {
    auto helper = makeHelper();
    helper->startHandshake();
    // The task holds the helper until it has ended.
    std::weak_ptr<HealthServiceHelper> held = helper;
    helper.reset();
    ASSERT_TRUE(runMainLoopUntil([&] { return held.expired(); }, 20s));
    EXPECT_EQ(done.events(), std::vector<std::string>(11, "sleep"));
    EXPECT_TRUE(lines.events().empty());
}

}  // namespace
}  // namespace qm
