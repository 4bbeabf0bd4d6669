#include "ui-agent/UIAgentCommunication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>

#include "platform/xpc/XPCListener.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/testing/AgentServiceStandIn.h"
#include "shared/ipc/testing/ScriptedAgentProcessFinder.h"
#include "tests/support/TemporarySystemRoot.h"
#include "ui-agent/testing/RecordingUIAgentDelegates.h"

namespace qm::uiagent {
namespace {

using namespace std::chrono_literals;

const std::string kReverseEndpoint = "reverseEndpointWithEndpoint:withReply:";
const std::string kUpdateV1 = "updateQuillmarkAppWithUpdateFilePath:withReply:";
const std::string kUpdateV2 = "updateQuillmarkAppV2WithUpdateFilePath:withReply:";

// An identity the listener accepts: uid 0, the installed agent's path and a file that root alone
// can change. The acceptance test alters these fields case by case.
PeerIdentity linkAgentIdentity() {
    PeerIdentity identity;
    identity.uid = 0;
    identity.executablePath = std::string(installed::agentExecutable);
    identity.bundleRoot = std::string(installed::agentBundle);
    identity.bundleIdentifier = "com.quillmark.app.agent";
    identity.executableIsRootOnly = true;
    return identity;
}

// Every peer of the private listener is taken for the identity a test set;
// the pid stays the kernel's.
class LinkFixedIdentity : public PeerIdentityResolver {
  public:
    explicit LinkFixedIdentity(PeerIdentity identity) : identity_(std::move(identity)) {}
    PeerIdentity resolve(const XPCConnection& connection) const override {
        std::lock_guard lock(mutex_);
        PeerIdentity identity = identity_;
        identity.pid = connection.processIdentifier();
        return identity;
    }

  private:
    mutable std::mutex mutex_;
    PeerIdentity identity_;
};

// The hub as far as the link is concerned: records, and reacts as the hub does.
class LinkForwardingHub : public test::RecordingLinkDelegate {
  public:
    // Weak, so the hub does not keep the link alive. A report that comes after the link is gone is
    // still recorded but sets nothing off.
    std::weak_ptr<UIAgentCommunication> link;
    // Recording comes before the resend, so once the agent has the second endpoint the
    // interruption is already in calls().
    void agentConnectionInterrupted() override {
        RecordingLinkDelegate::agentConnectionInterrupted();
        if (const auto strong = link.lock()) strong->resendEndpointAfterInterruption();
    }
    // The restart asked for here does not happen at once: it waits three seconds on the link's
    // clock.
    void agentConnectionFailed() override {
        RecordingLinkDelegate::agentConnectionFailed();
        if (const auto strong = link.lock()) strong->restartAfterFailure();
    }
};

// The agent's message service as these tests play it, in the test process.
class LinkFakeAgent : public qm::test::AgentServiceStandIn {
  public:
    // Takes the mach service name of the link itself, so connect() reaches this object.
    LinkFakeAgent()
        : AgentServiceStandIn(UIAgentCommunication::machServiceName, AgentMessageProtocols::uiAgentV2()) {}
    // Calls the UI agent back on the last endpoint it got, as the agent
    // does; "reply", or "error <code>".
    std::string callBack() {
        return AgentServiceStandIn::callBack(AgentMessageProtocols::uiAgentReverse(),
                                             "checkForUpdateWithReply:");
    }
};

// One clock, timer queue, process finder and hub serve all links of a test, and hub->link points
// at the link made last. A test that wants fresh records replaces logger and hub before it calls
// makeLink().
class UIAgentCommunicationTest : public ::testing::Test {
  protected:
    // Every link a test made stops here, whether the test stopped it or not
    // and however it ended: its listener's thread is joined, and no timer of
    // its restart or poll outlives the test.
    void TearDown() override {
        for (const auto& link : links_) {
            // Several tests have stopped their link already, so a second stop() has to be
            // harmless. Afterwards the listener must have let go of its XPC listener.
            link->stop();
            EXPECT_FALSE(link->isRunning());
            EXPECT_EQ(link->listener()->xpcListener(), nullptr);
        }
        links_.clear();
        // The empty block waits for timer work queued before it, so none of it still runs while
        // the fixture's members are destroyed.
        timerQueue.sync([] {});
    }

    std::shared_ptr<UIAgentCommunication> makeLink(PeerIdentity identity = linkAgentIdentity()) {
        UIAgentCommunication::Collaborators collaborators;
        collaborators.identityResolver = std::make_shared<LinkFixedIdentity>(std::move(identity));
        collaborators.agentProcessFinder = processes;
        collaborators.clock = clock;
        collaborators.timerQueue = timerQueue;
        auto link = UIAgentCommunication::create(std::make_shared<UIAgentMessage>(), collaborators);
        // Both directions are wired before the caller can connect, so the first report already
        // finds the hub, and the hub the link.
        hub->link = link;
        link->setDelegate(hub);
        links_.push_back(link);
        return link;
    }
    // Waits for the completion of a send the function starts.
    static bool completes(const std::function<void(UIAgentCommunication::Completion)>& send) {
        // The promise is shared with the completion because a reply may arrive after the 20
        // seconds are over, when a local one would be gone. A completion that ran twice would make
        // set_value() throw.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        send([done] { done->set_value(); });
        return future.wait_for(20s) == std::future_status::ready;
    }
    // Looks up to 2000 times with pauses of 10 ms, so it gives up after about 20 seconds of real
    // time, whatever the manual clock says. The condition variable is just a timed pause here; an
    // early wakeup merely shortens one round.
    bool waitUntil(const std::function<bool()>& done) const {
        for (int round = 0; round < 2000; ++round) {
            if (done()) return true;
            std::unique_lock lock(pauseMutex_);
            pause_.wait_for(lock, 10ms);
        }
        return false;
    }
    // Matches whole lines at one level, and also finds a line that was logged before the call.
    bool waitForLine(const std::string& level, const std::string& line) const {
        return waitUntil([&] {
            const auto messages = logger->messages(level);
            return std::find(messages.begin(), messages.end(), line) != messages.end();
        });
    }

    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    // Has to stay below logger: members are built in the order of declaration, and this one is
    // built from it.
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueue timerQueue{"com.quillmark.tests.ui-agent-link-timers"};
    // Gets the link's own poll period, so a changed constant carries over into these tests.
    std::shared_ptr<qm::test::ScriptedAgentProcessFinder> processes =
        std::make_shared<qm::test::ScriptedAgentProcessFinder>(UIAgentCommunication::interruptionPollPeriod);
    std::shared_ptr<LinkForwardingHub> hub = std::make_shared<LinkForwardingHub>();
    mutable std::mutex pauseMutex_;
    mutable std::condition_variable pause_;

  private:
    // Strong references, so TearDown can also stop links whose test has already let go of them.
    std::vector<std::shared_ptr<UIAgentCommunication>> links_;
};

// connect() is not called, so the sends find no service and run their completions before they
// return; that is why plain locals can be checked without waiting. The four plain sends complete
// without telling success from failure, while the update call answers false.
TEST_F(UIAgentCommunicationTest, SendsWithoutAConnectionCompleteAtOnceWithTheirLines) {
    const auto link = makeLink();
    int completed = 0;
    link->sendReverseEndpoint([&] { ++completed; });
    link->saveSettings({"a@example.com", "h"}, [&] { ++completed; });
    link->doNotShow("/a", "alice", QMPolicyActionId::deny, QMEventActionType::execute, "/b",
                    [&] { ++completed; });
    link->removeDoNotShow("/a", [&] { ++completed; });
    std::optional<bool> updated;
    link->updateQuillmarkApp("/tmp/update", VersionCompareResult::upgrade,
                             [&](bool result) { updated = result; });
    EXPECT_EQ(completed, 4);
    EXPECT_EQ(updated, false);
    EXPECT_EQ(logger->messages("info"),
              std::vector<std::string>{"Communication: Saving application settings in Quillmark Agent"});
    EXPECT_EQ(
        logger->messages("error"),
        (std::vector<std::string>{
            "Communication: Failed to send reverse connection to Quillmark Agent. Service is not "
            "initialized.",
            "Communication: Failed to save application settings to Quillmark Agent. Service is not "
            "initialized.",
            "Communication: Failed to send do not show notification for path to Quillmark Agent. Service is "
            "not "
            "initialized.",
            "Communication: Failed to send do not show to Quillmark Agent. Service is not initialized.",
            "Communication: Failed to send update Application to Quillmark Agent. serviceNotInitialized"}));
}

TEST_F(UIAgentCommunicationTest, OnlyTheAgentIsAcceptedOnThePrivateListener) {
    struct Case {
        std::string name;
        std::function<void(PeerIdentity&)> change;
        bool accepted;
        // Also empty for the peer whose path cannot be read: it is refused too, but with a debug
        // line instead of an error.
        std::string errorLine;  // empty: none
    };
    const std::string unknown = "Communication: Unknown app with bundle id ";
    const std::vector<Case> cases{
        {"the agent", [](PeerIdentity&) {}, true, ""},
        {"the agent without an Info.plist", [](PeerIdentity& i) { i.bundleIdentifier.reset(); }, true, ""},
        {"a user's program naming itself the agent",
         [](PeerIdentity& i) {
             // The bundle identifier stays the agent's, so the log line names the agent although
             // the peer is refused.
             i.uid = 501;
             i.executablePath = "/Users/eve/Agent.app/Contents/MacOS/Agent";
             i.bundleRoot = "/Users/eve/Agent.app";
             i.executableIsRootOnly = false;
         },
         false, unknown + "com.quillmark.app.agent tried to connect to UIAgent"},
        {"the agent's file run by another user", [](PeerIdentity& i) { i.uid = 501; }, false,
         unknown + "com.quillmark.app.agent tried to connect to UIAgent"},
        {"the agent's path, writable by others", [](PeerIdentity& i) { i.executableIsRootOnly = false; },
         false, unknown + "com.quillmark.app.agent tried to connect to UIAgent"},
        {"a root program only named like the agent",
         [](PeerIdentity& i) { i.executablePath = "/usr/local/bin/com.quillmark.app.agent"; }, false,
         unknown + "com.quillmark.app.agent tried to connect to UIAgent"},
        {"another application",
         [](PeerIdentity& i) {
             i.executablePath = "/Applications/Other.app/Contents/MacOS/Other";
             i.bundleIdentifier = "com.example.other";
         },
         false, unknown + "com.example.other tried to connect to UIAgent"},
        {"a program in no bundle",
         [](PeerIdentity& i) {
             i.executablePath = "/usr/local/bin/tool";
             i.bundleRoot = "/usr/local/bin/tool";
             // Without an identifier the refusal line prints nil.
             i.bundleIdentifier.reset();
         },
         false, unknown + "nil tried to connect to UIAgent"},
        {"a process whose path cannot be read", [](PeerIdentity& i) { i.executablePath.reset(); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto identity = linkAgentIdentity();
        c.change(identity);
        // Logger and hub are new for each case because the checks below compare their whole
        // contents. The hub has to be replaced before makeLink(), which hands it to the link.
        logger = std::make_shared<qm::test::RecordingLogger>();
        Logger::Scoped scoped(logger);
        hub = std::make_shared<LinkForwardingHub>();
        LinkFakeAgent agent;
        const auto link = makeLink(identity);
        link->connect();
        ASSERT_TRUE(completes([&](auto done) { link->sendReverseEndpoint(done); }));
        EXPECT_EQ(agent.callBack(), c.accepted ? "reply" : "error 1");
        // The link hears of the agent once the connection was accepted.
        if (c.accepted) hub->waitFor(1);
        EXPECT_EQ(hub->calls(),
                  c.accepted ? std::vector<std::string>{"agentConnected"} : std::vector<std::string>{});
        EXPECT_EQ(link->agentPid(), c.accepted ? getpid() : -1);
        EXPECT_EQ(logger->messages("error"),
                  c.errorLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.errorLine});
        link->stop();
    }
}

// A second connect() swaps both the connection and the private listener. Invalidating the old
// connection must not count as a failure, or the hub would ask for a restart of a link that has
// just been renewed.
TEST_F(UIAgentCommunicationTest, ReconnectingReplacesTheConnectionAndListenerWithoutAFailure) {
    LinkFakeAgent agent;
    const auto link = makeLink();
    link->connect();
    ASSERT_TRUE(completes([&](auto done) { link->sendReverseEndpoint(done); }));
    const auto firstConnection = link->xpcConnection();
    const auto firstListener = link->listener()->xpcListener();
    link->connect();
    ASSERT_TRUE(completes([&](auto done) { link->sendReverseEndpoint(done); }));
    EXPECT_NE(link->xpcConnection(), firstConnection);
    EXPECT_NE(link->listener()->xpcListener(), firstListener);
    EXPECT_TRUE(firstConnection->isInvalidated());
    // The old connection's invalidation has run by now, and was ignored.
    firstConnection->queue().sync([] {});
    // There is no agentConnected either: the agent has the endpoint but has not called back yet.
    EXPECT_EQ(hub->calls(), std::vector<std::string>{});
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(agent.count(kReverseEndpoint), 2u);
    EXPECT_EQ(agent.callBack(), "reply");
    EXPECT_TRUE(hub->waitFor(1));
    EXPECT_EQ(hub->calls(), std::vector<std::string>{"agentConnected"});
}

TEST_F(UIAgentCommunicationTest, ACompletionMayWaitForAnotherReply) {
    LinkFakeAgent agent;
    const auto link = makeLink();
    link->connect();
    // A flow that waits inside a completion for the next reply would wait
    // forever if completions ran on the queue that delivers replies.
    bool nested = false;
    ASSERT_TRUE(completes([&](auto done) {
        link->saveSettings({"a@example.com", "h"}, [&, done] {
            // The inner wait holds up the thread that runs the outer completion until the second
            // reply is in. The result is stored before done(), so the test's thread sees it once
            // its own wait ends.
            nested = completes([&](auto inner) { link->removeDoNotShow("/a", inner); });
            done();
        });
    }));
    EXPECT_TRUE(nested);
    EXPECT_EQ(agent.log.calls(), (std::vector<std::string>{"saveSettingsWithSettings:withReply:",
                                                           "removeDoNotShowForFileWithFilePath:withReply:"}));
}

// The comparison result picks the first call: downgradeWithV1Protocol goes straight to V1, the
// other values used here start with V2. A V2 call without a reply is taken for an old agent, and
// V1 is tried next. For example, downgrade with no V2 answer and false from V1 sends V2, then V1,
// and results in false.
TEST_F(UIAgentCommunicationTest, TheUpdateCallChoosesItsProtocolVersion) {
    struct Case {
        std::string name;
        VersionCompareResult compare;
        std::optional<bool> v2Answer;  // none: no reply
        // False and none both make the result false, but the log tells them apart: false is an
        // answer and gets the debug line, none gets the failure line.
        std::optional<bool> v1Answer;
        std::vector<std::string> sent;
        bool result;
        std::string debugLine;  // empty: the failure line instead
    };
    const std::vector<Case> cases{
        {"first version asked for",
         VersionCompareResult::downgradeWithV1Protocol,
         true,
         true,
         {kUpdateV1},
         true,
         "Communication: downgradeWithV1Protocol requested. updateQuillmarkApp: true"},
        {"a new agent",
         VersionCompareResult::upgrade,
         true,
         false,
         {kUpdateV2},
         true,
         "Communication: New Agent detected. updateQuillmarkAppV2: true"},
        {"an old agent",
         VersionCompareResult::downgrade,
         std::nullopt,
         false,
         {kUpdateV2, kUpdateV1},
         false,
         "Communication: Old Agent detected. updateQuillmarkApp: false"},
        {"an old agent that approves",
         VersionCompareResult::same,
         std::nullopt,
         true,
         {kUpdateV2, kUpdateV1},
         true,
         "Communication: Old Agent detected. updateQuillmarkApp: true"},
        {"both versions fail",
         VersionCompareResult::upgrade,
         std::nullopt,
         std::nullopt,
         {kUpdateV2, kUpdateV1},
         false,
         ""},
        {"the first version fails",
         VersionCompareResult::downgradeWithV1Protocol,
         true,
         std::nullopt,
         {kUpdateV1},
         false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger = std::make_shared<qm::test::RecordingLogger>();
        Logger::Scoped scoped(logger);
        LinkFakeAgent agent;
        // Set before the link connects, so the first update call already meets its scripted
        // answer.
        agent.answer(kUpdateV2, c.v2Answer);
        agent.answer(kUpdateV1, c.v1Answer);
        const auto link = makeLink();
        link->connect();
        auto result = std::make_shared<std::promise<bool>>();
        auto future = result->get_future();
        link->updateQuillmarkApp("/tmp/update", c.compare,
                                 [result](bool updated) { result->set_value(updated); });
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(future.get(), c.result);
        EXPECT_EQ(agent.log.calls(), c.sent);
        if (c.debugLine.empty()) {
            // An unanswered call surfaces as replyDropped. The list holds a single line, so the
            // failure is logged once even when both versions were tried.
            EXPECT_EQ(logger->messages("error"),
                      std::vector<std::string>{
                          "Communication: Failed to send update Application to Quillmark Agent. " +
                          std::string(XPCError(XPCError::Code::replyDropped).what())});
        } else {
            // This is the whole debug log of the round, so a further debug line from connecting or
            // sending would fail the case.
            EXPECT_EQ(logger->messages("debug"), std::vector<std::string>{c.debugLine});
            EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
        }
        link->stop();
    }
}

TEST_F(UIAgentCommunicationTest, AnInvalidatedLinkReconnectsAfterThreeSecondsOnTheClock) {
    LinkFakeAgent agent;
    agent.accepting = false;
    const auto link = makeLink();
    link->connect();
    ASSERT_TRUE(completes([&](auto done) { link->sendReverseEndpoint(done); }));
    ASSERT_TRUE(hub->waitFor(1));
    EXPECT_EQ(hub->calls(), std::vector<std::string>{"agentConnectionFailed"});
    EXPECT_TRUE(waitForLine(
        "error",
        "Application Control: Communication with Quillmark Agent failed. Restarting in 3 seconds..."));
    EXPECT_FALSE(link->isRunning());

    // Accepting is switched on before time moves, so the reconnect meets a willing agent. The two
    // steps add up to 3000 ms, the moment the restart is due.
    agent.accepting = true;
    clock->advance(2999ms);
    clock->advance(1ms);
    ASSERT_TRUE(agent.log.waitFor(1));
    // The test has sent nothing since the refusal, so this endpoint comes from the restart itself.
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{kReverseEndpoint});
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(agent.callBack(), "reply");
}

// The awaited line shows that the failure has been taken up, so stop() falls into the waiting time
// before the restart.
TEST_F(UIAgentCommunicationTest, AStopInsideTheThreeSecondsEndsTheRestart) {
    LinkFakeAgent agent;
    agent.accepting = false;
    const auto link = makeLink();
    link->connect();
    ASSERT_TRUE(completes([&](auto done) { link->sendReverseEndpoint(done); }));
    ASSERT_TRUE(waitForLine(
        "error",
        "Application Control: Communication with Quillmark Agent failed. Restarting in 3 seconds..."));
    agent.accepting = true;
    // The session resigned: its UI agent must not take the agent's UI link back.
    link->stop();
    // Ten seconds go well past the due time, and the empty block lets timer work finish before the
    // checks that nothing was restarted.
    clock->advance(10s);
    timerQueue.sync([] {});
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(link->xpcConnection(), nullptr);
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{});
}

// The stop comes first and the drop second, so the invalidation reaches a link that has already
// stopped. A report at this point would make the hub restart a link that was stopped on purpose.
TEST_F(UIAgentCommunicationTest, AStoppedLinkIgnoresTheLateInvalidationOfItsConnection) {
    LinkFakeAgent agent;
    const auto link = makeLink();
    link->connect();
    ASSERT_TRUE(completes([&](auto done) { link->sendReverseEndpoint(done); }));
    // Kept in a local because the link gives up its connection on stop(), and the queue is needed
    // afterwards to wait for the late handler.
    const auto connection = link->xpcConnection();
    link->stop();
    agent.dropConnections();
    connection->queue().sync([] {});
    clock->advance(10s);
    timerQueue.sync([] {});
    EXPECT_EQ(hub->calls(), std::vector<std::string>{});
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
    EXPECT_FALSE(link->isRunning());
}

// After a drop the link polls for the running agent's pid and compares it with the one it
// accepted. A different pid is reported as agentConnectionInterrupted, while the same pid is not
// reported.
class UIAgentInterruptionTest : public UIAgentCommunicationTest {
  protected:
    // Linked with the agent, which then went away; the poll has looked once
    // and found no agent.
    std::shared_ptr<UIAgentCommunication> interruptedLink() {
        auto link = makeLink();
        link->connect();
        // EXPECT is used because a fatal ASSERT can stand in void functions alone, and this one
        // returns the link.
        EXPECT_TRUE(completes([&](auto done) { link->sendReverseEndpoint(done); }));
        EXPECT_EQ(agent.callBack(), "reply");
        EXPECT_TRUE(hub->waitFor(1));
        EXPECT_EQ(link->agentPid(), getpid());
        agent.dropConnections();
        // Zero is the number of looks so far, so this returns after the first one.
        EXPECT_TRUE(processes->advanceUntilLooked(*clock, 0));
        return link;
    }

    LinkFakeAgent agent;
};

TEST_F(UIAgentInterruptionTest, ANewAgentGetsTheEndpointOnceAtTheFirstPollThatSeesIt) {
    const auto link = interruptedLink();
    // No agent yet: the poll goes on, every two seconds.
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    EXPECT_EQ(hub->calls(), std::vector<std::string>{"agentConnected"});

    // No process is started: the finder merely reports 4242, which differs from the accepted
    // getpid() and so counts as a new agent.
    processes->setRunning(4242);
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    ASSERT_TRUE(hub->waitFor(2));
    EXPECT_EQ(hub->calls(), (std::vector<std::string>{"agentConnected", "agentConnectionInterrupted"}));
    // Stored once the hub heard of it.
    EXPECT_TRUE(waitUntil([&] { return link->agentPid() == 4242; }));
    EXPECT_TRUE(waitForLine("debug", "Communication: Interruption handler. Saved agent pid: " +
                                         std::to_string(getpid()) + ", running agent pid: 4242"));
    EXPECT_TRUE(waitForLine("debug", "Application Control: Comunnication with Quillmark Agent interrupted."));
    // The same connection takes the endpoint to the new agent.
    ASSERT_TRUE(agent.log.waitFor(2));
    // One endpoint was sent by interruptedLink(), the other by the hub's answer to the
    // interruption.
    EXPECT_EQ(agent.count(kReverseEndpoint), 2u);

    // The poll ended with it.
    const int looks = processes->looks();
    // Has to give up at its limit of 5 without seeing another look.
    EXPECT_FALSE(processes->advanceUntilLooked(*clock, looks, 5));
}

// A dropped connection with an unchanged pid means the agent was not replaced, so there is no
// report and no second endpoint.
TEST_F(UIAgentInterruptionTest, TheSameAgentPidChangesNothing) {
    const auto link = interruptedLink();
    processes->setRunning(getpid());
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    ASSERT_TRUE(waitForLine(
        "debug", "Communication: Interruption handler. Saved agent pid: " + std::to_string(getpid()) +
                     ", running agent pid: " + std::to_string(getpid())));
    // The awaited line may appear before its handler has finished; this lets it finish, so the
    // checks that nothing happened are not made too early.
    timerQueue.sync([] {});
    EXPECT_EQ(hub->calls(), std::vector<std::string>{"agentConnected"});
    EXPECT_EQ(link->agentPid(), getpid());
    EXPECT_EQ(agent.count(kReverseEndpoint), 1u);
}

// The critical moment is a second drop between the poll's look and its reaction. If the poll
// simply ended on seeing the known pid, the later agent 4242 would go unnoticed.
TEST_F(UIAgentInterruptionTest, AnInterruptionWhileThePollLooksKeepsThePollGoing) {
    const auto link = interruptedLink();

    // The poll looks while the first agent seems to run again...
    processes->setRunning(getpid());
    processes->holdNextLook();
    // Lets the held look go on every way out, including an ASSERT that returns early; otherwise
    // TearDown's wait on timerQueue could block. The deleter frees nothing, as processes still
    // owns the finder. After the explicit release() further down it runs once more, so a repeated
    // release has to be harmless.
    const std::unique_ptr<qm::test::ScriptedAgentProcessFinder,
                          void (*)(qm::test::ScriptedAgentProcessFinder*)>
        releaseOnExit(processes.get(), [](qm::test::ScriptedAgentProcessFinder* held) { held->release(); });
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));

    // ...and before it has acted on what it saw, the link is interrupted
    // again. A message the agent receives came on a connection made after
    // that drop, so the interruption was handed to the link before it.
    std::size_t received = agent.log.calls().size();
    // A send may get lost on a connection that has just dropped, so it is repeated up to 100 times
    // with 200 ms of waiting each, about 20 seconds, until the agent's log grows.
    const auto sendUntilReceived = [&] {
        for (int round = 0; round < 100; ++round) {
            link->sendReverseEndpoint();
            if (agent.log.waitFor(received + 1, 200ms)) {
                received = agent.log.calls().size();
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(sendUntilReceived());
    agent.dropConnections();
    ASSERT_TRUE(sendUntilReceived());
    // Lets the interruption handler finish before the look is released; the other way round, the
    // poll could end before it learns of the second drop.
    link->xpcConnection()->queue().sync([] {});
    processes->release();
    // The released look acts on the old pid here, before the finder starts to report 4242.
    timerQueue.sync([] {});

    // The poll saw the old agent, but it goes on and finds the new one.
    processes->setRunning(4242);
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    ASSERT_TRUE(hub->waitFor(2));
    EXPECT_EQ(hub->calls(), (std::vector<std::string>{"agentConnected", "agentConnectionInterrupted"}));
    EXPECT_TRUE(waitUntil([&] { return link->agentPid() == 4242; }));
}

TEST_F(UIAgentInterruptionTest, AStopEndsThePoll) {
    const auto link = interruptedLink();
    link->stop();
    // Counted after stop(). The ten seconds that follow cover five poll periods of two seconds,
    // and none of them may add a look.
    const int looks = processes->looks();
    processes->setRunning(4242);
    clock->advance(10s);
    timerQueue.sync([] {});
    EXPECT_EQ(processes->looks(), looks);
    EXPECT_EQ(hub->calls(), std::vector<std::string>{"agentConnected"});
    // Stopping does not clear the accepted pid, and 4242 was not taken over.
    EXPECT_EQ(link->agentPid(), getpid());
}

}  // namespace
}  // namespace qm::uiagent
