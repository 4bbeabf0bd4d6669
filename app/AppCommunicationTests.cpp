#include "app/AppCommunication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>

#include "app/AppDelegateCommunication.h"
#include "app/testing/AppTestRecords.h"
#include "app/testing/RecordingAppLink.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/testing/AgentServiceStandIn.h"
#include "shared/ipc/testing/ScriptedAgentProcessFinder.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace applink_tests {

using namespace std::chrono_literals;

// The agent's log holds calls by this text, and the cut-down protocol of the old agent declares
// it, so both places must keep the same spelling.
const std::string kEndpoint = "reverseEndpointWithEndpoint:withReply:";

// An identity the link accepts. The refusal cases change a copy of it; the pid is left out because
// FixedIdentity fills it in from the connection.
PeerIdentity agentIdentity() {
    PeerIdentity identity;
    identity.uid = 0;
    identity.executablePath = std::string(installed::agentExecutable);
    identity.bundleRoot = std::string(installed::agentBundle);
    identity.bundleIdentifier = "com.quillmark.app.agent";
    identity.executableIsRootOnly = true;
    return identity;
}

// Every peer of the private listener is taken for the identity a test set.
class FixedIdentity : public PeerIdentityResolver {
  public:
    explicit FixedIdentity(PeerIdentity identity) : identity_(std::move(identity)) {}
    PeerIdentity resolve(const XPCConnection& connection) const override {
        PeerIdentity identity = identity_;
        identity.pid = connection.processIdentifier();
        return identity;
    }

  private:
    PeerIdentity identity_;
};

// The agent's message service as these tests play it, in the test process;
// `protocol` is what it exports (an old agent lacks the second version).
class FakeAgent : public qm::test::AgentServiceStandIn {
  public:
    // The service is registered under the link's own name, so that connectToAgent() reaches it. A
    // test passes a narrower protocol to play an agent that lacks some messages.
    explicit FakeAgent(XPCInterface protocol = AgentMessageProtocols::appV2())
        : AgentServiceStandIn(AppCommunication::machServiceName, std::move(protocol)) {}
    // Calls the application back on the last endpoint it got; "reply" or "error <code>".
    std::string callBack() {
        // A "reply" shows the whole way back works: the endpoint arrived, the application's
        // private listener accepted the peer, and the message was answered.
        return AgentServiceStandIn::callBack(AgentMessageProtocols::appReverse(),
                                             "endpointSecurityInitializedWithReply:");
    }
};

// The members are built in the order they stand and destroyed in reverse. Several initialisers
// read members above them (scopedLogger reads logger, application reads menu and mainQueue), so
// moving one can make it read an unbuilt object.
class AppCommunicationTest : public ::testing::Test {
  protected:
    // Builds a link that is not connected yet. A second call in the same test makes another link
    // over the same clock, timer queue and process finder, and the application side then holds the
    // newer one.
    std::shared_ptr<AppCommunication> makeLink(PeerIdentity identity = agentIdentity()) {
        AppCommunication::Collaborators collaborators;
        collaborators.identityResolver = std::make_shared<FixedIdentity>(std::move(identity));
        collaborators.agentProcessFinder = processes;
        collaborators.clock = clock;
        collaborators.timerQueue = timerQueue;
        auto link = AppCommunication::create(std::make_shared<AppMessage>(), collaborators);
        // This ties the link to the application side, whose reactions to a lost or renewed link
        // are the menu calls the tests compare.
        application->setCommunication(link);
        return link;
    }
    // Sends the endpoint and waits for its completion, which is also expected to come when the
    // agent refuses the connection. The promise is shared with the callback, so a completion that
    // comes after the wait has timed out still finds it alive.
    static void sendEndpoint(AppCommunication& link) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        link.sendReverseEndpoint([done] { done->set_value(); });
        // ASSERT_EQ leaves just this helper; the calling test goes on after a timeout, with the
        // failure recorded.
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    }
    // Looks for an exact line, up to 2000 rounds. No test here brings the menu to 1000 calls, so
    // the wait for that many serves as a pause of 10 ms: 2000 rounds of 10 ms give up after about
    // 20 seconds.
    bool waitForLine(const std::string& level, const std::string& line) const {
        for (int round = 0; round < 2000; ++round) {
            const auto messages = logger->messages(level);
            if (std::find(messages.begin(), messages.end(), line) != messages.end()) return true;
            menu->waitFor(1000, 10ms);
        }
        return false;
    }
    // Everything handed to the main queue so far has run.
    void drainMain() const {
        // The empty block gets its turn after the blocks queued before it. Blocks that are queued
        // later, for instance by work still running on another queue, are not covered, so drain
        // that other queue first.
        mainQueue.sync([] {});
    }

    // Stands first so that it is in place before the other members are built and goes away after
    // them.
    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    // Puts the recording logger in place for the life of the fixture, so lines written by the link
    // and by the application side land in the same record.
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // A queue of the test's own in place of the link's default, so that a test can wait until the
    // timer work handed to it has run.
    DispatchQueue timerQueue{"com.quillmark.tests.app-link-timers"};
    DispatchQueue mainQueue{"com.quillmark.tests.app-link-main"};
    // It takes the link's own poll period, so a change of that period does not have to be repeated
    // here.
    std::shared_ptr<qm::test::ScriptedAgentProcessFinder> processes =
        std::make_shared<qm::test::ScriptedAgentProcessFinder>(AppCommunication::interruptionPollPeriod);
    std::shared_ptr<qm::test::RecordingStatusMenu> menu = std::make_shared<qm::test::RecordingStatusMenu>();
    std::shared_ptr<AppDelegateCommunication> application =
        std::make_shared<AppDelegateCommunication>(menu, mainQueue);
};

// The link object exists but connectToAgent() was not called, so there is no service to send to.
// Whoever calls must still get an answer, or a launch or an uninstall waiting for one would hang.
TEST_F(AppCommunicationTest, EveryCallWithoutALinkGivesItsDefaultAtOnceWithItsLine) {
    const auto link = makeLink();
    // A plain vector without a lock or a wait is enough: the callbacks have to run before the
    // calls that took them return, and that is part of what is tested.
    std::vector<std::string> results;
    const auto record = [&](std::string what) { results.push_back(std::move(what)); };
    link->installComponents([&](bool installed) { record("install " + std::to_string(installed)); });
    link->saveSystemLogs([&](std::variant<bool, AppCommunicationError> saved) {
        record(std::holds_alternative<AppCommunicationError>(saved)
                   ? "save " + localizedDescription(std::get<AppCommunicationError>(saved))
                   : "save saved");
    });
    link->rapidCheckin();
    link->resetBlockedItemsHistory();
    link->blockedFilesList([&](auto items) { record(items ? "blocked list" : "blocked none"); });
    link->stopRealtimeUnifiedAudit();
    link->isUninstallAllowed(
        [&](bool a, bool b) { record("allowed " + std::to_string(a) + std::to_string(b)); });
    link->prepareUninstallProcess(true, [&] { record("prepared"); });
    link->stopForUninstall(true, [&](bool stopped) { record("stopped " + std::to_string(stopped)); });
    link->showRequestAccessWindow(qm::test::blockedItemRecord("2026-01-01"));
    link->setComputerInfo("computer-id", "auth-key");
    link->saveSettings(XPCData{'{', '}'});
    link->loadSettings([&](auto settings) { record(settings ? "settings" : "settings none"); });
    link->sendReverseEndpoint([&] { record("endpoint"); });
    auto update = std::make_shared<StopForUpdateRequest>();
    link->stopForUpdate(update);
    // The wait of 0 ms gives the request no time, so stopForUpdate() must have answered before it
    // returned; without an answer the optional would be empty.
    record("update " + std::to_string(*update->wait(0ms)));
    record("realtime " + std::to_string(link->startRealtimeUnifiedAudit()));

    // std::to_string turns a bool into 0 or 1, so "allowed 00" stands for two false flags and
    // "update 0" for an update stop that was not carried out.
    EXPECT_EQ(results, (std::vector<std::string>{"install 0", "save Error connecting to Quillmark Agent",
                                                 "blocked none", "allowed 00", "prepared", "stopped 0",
                                                 "settings none", "endpoint", "update 0", "realtime 0"}));
    const std::string tail = " Quillmark Agent. Service is not initialized.";
    // Sixteen calls, sixteen lines, in the order of the calls. The line about stopping the agent
    // to uninstall stands twice because isUninstallAllowed() and stopForUninstall() write the same
    // text, with the line of prepareUninstallProcess() between them.
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{
                  "Communication: Failed to send install components to" + tail,
                  "Communication: Failed to send save system logs to" + tail,
                  "Communication: Failed to send rapid checkin to" + tail,
                  "Communication: Failed to send reset history to" + tail,
                  "Communication: Failed to get blocked items from" + tail,
                  "Communication: Failed to send stop Realtime Unified Audit to" + tail,
                  "Communication: Failed to stop Quillmark Agent to uninstall. Service is not initialized.",
                  "Communication: Failed to send uninstall components to" + tail,
                  "Communication: Failed to stop Quillmark Agent to uninstall. Service is not initialized.",
                  "Communication: Failed to send show requesst access to" + tail,
                  "Communication: Failed to send set computer info to" + tail,
                  "Communication: Failed to send save application settings to" + tail,
                  "Communication: Failed to send load application settings from" + tail,
                  "Communication: Reverse comminication is not initialized. Cannot communicate.",
                  "Communication: Failed to stop Quillmark Agent to update. serviceNotInitialized",
                  "Communication: Failed to send start Realtime Unified Audit to" + tail,
              }));
    // Without a connection neither of the two information lines is written.
    EXPECT_EQ(logger->messages("info"), std::vector<std::string>{});
}

// One step earlier than the test above: here the application side was given no link object at all.
// The requests are then dropped without an error line, and the audit start reports false.
TEST_F(AppCommunicationTest, TheModelsGetNothingWithoutALinkObject) {
    AppDelegateCommunication alone(menu, mainQueue);
    // Two layers of optional keep two questions apart: the outer one tells whether the callback
    // ran, the inner one whether it brought a list.
    std::optional<std::optional<std::vector<NotificationFileInfo>>> loaded;
    alone.loadBlockedItems([&](auto items) { loaded = std::move(items); });
    alone.requestAccess(qm::test::blockedItemRecord("2026-01-01"));
    EXPECT_FALSE(alone.startRealtimeUnifiedAudit());
    alone.stopRealtimeUnifiedAudit();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{"Application: Starting Realtime Unified Audit...",
                                        "Application: Stopping Realtime Unified Audit..."}));
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
}

TEST_F(AppCommunicationTest, BlockedItemsDecodeOneByOneAndABadOneIsLeftOutWithItsLine) {
    const auto first = qm::test::blockedItemRecord("2026-01-01");
    const auto third = qm::test::blockedItemRecord("2026-01-03");
    const auto bytes = [](const std::string& text) { return XPCData(text.begin(), text.end()); };
    // The middle record is valid JSON with a number where a path text belongs, so it fails on its
    // own while its neighbours are kept in their order.
    const auto decoded = AppCommunication::decodeBlockedItems(
        {bytes(first.toJSON().dump()), bytes(R"({"fullPath":1})"), bytes(third.toJSON().dump())});
    EXPECT_EQ(decoded, (std::vector<NotificationFileInfo>{first, third}));
    const auto errors = logger->messages("error");
    // ASSERT rather than EXPECT, because the next line reads errors[0] and an empty list must end
    // the test first.
    ASSERT_EQ(errors.size(), 1u);
    // Just the start is compared; the rest of the line is the decoder's own wording.
    EXPECT_TRUE(errors[0].starts_with("Communication: Cannot convert blocked item: ")) << errors[0];
    EXPECT_EQ(AppCommunication::decodeBlockedItems({}), std::vector<NotificationFileInfo>{});
}

TEST_F(AppCommunicationTest, OnlyTheAgentMayConnectBackToTheApplication) {
    // A case changes a fresh copy of the accepted identity, so that what it changes is the sole
    // reason for the refusal.
    struct Case {
        std::string name;
        std::function<void(PeerIdentity&)> change;
        std::string line;
    };
    const std::string suffix = " tried to connect to application";
    // The first two cases break one property each and keep the agent's path. The later ones keep
    // uid 0 and the root-only flag but run from another place, so being root's program is not
    // enough to pass as the agent.
    const std::vector<Case> cases = {
        {"run by a user", [](PeerIdentity& i) { i.uid = 501; },
         "Communication: Unknown app with bundle id com.quillmark.app.agent" + suffix},
        {"a copy a user can change", [](PeerIdentity& i) { i.executableIsRootOnly = false; },
         "Communication: Unknown app with bundle id com.quillmark.app.agent" + suffix},
        {"another program with the agent's identifier in other case",
         [](PeerIdentity& i) {
             i.executablePath = "/Applications/Other.app/Contents/MacOS/Other";
             i.bundleRoot = "/Applications/Other.app";
             // Differs from the agent's identifier in letter case alone. The log line must show it
             // as the peer gave it, not folded to lower case.
             i.bundleIdentifier = "com.quillmark.app.AGENT";
         },
         "Communication: Unknown app with bundle id com.quillmark.app.AGENT" + suffix},
        {"another program with a longer identifier",
         [](PeerIdentity& i) {
             i.executablePath = "/Applications/Other.app/Contents/MacOS/Other";
             i.bundleRoot = "/Applications/Other.app";
             i.bundleIdentifier = "com.quillmark.app.agent.other";
         },
         "Communication: Unknown app with bundle id com.quillmark.app.agent.other" + suffix},
        {"no bundle",
         [](PeerIdentity& i) {
             i.executablePath = "/usr/local/bin/tool";
             i.bundleRoot = "/usr/local/bin/tool";
             // An absent identifier is a case of its own and is logged as "nil".
             i.bundleIdentifier.reset();
         },
         "Communication: Unknown app with bundle id nil" + suffix},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A logger for each case lets the check compare the whole error list. It also keeps these
        // lines out of the fixture's logger, which the end of this test expects to hold no error.
        const auto caseLogger = std::make_shared<qm::test::RecordingLogger>();
        Logger::Scoped scoped{caseLogger};
        PeerIdentity identity = agentIdentity();
        testCase.change(identity);
        const auto link = makeLink(identity);
        // The listener is asked directly, with a connection that need not lead anywhere, since the
        // resolver answers with the scripted identity whatever the peer is.
        EXPECT_FALSE(
            link->listener()->shouldAccept(XPCConnection::toMachService("com.quillmark.tests.peer")));
        EXPECT_EQ(caseLogger->messages("error"), std::vector<std::string>{testCase.line});
        // -1 means that no agent is known. A refused peer must not leave its pid behind, for the
        // pid decides later whether an interruption means a new agent.
        EXPECT_EQ(link->agentPid(), -1);
    }
    // A process whose path cannot be read is refused without an error line.
    PeerIdentity unreadable = agentIdentity();
    unreadable.executablePath.reset();
    const auto link = makeLink(unreadable);
    EXPECT_FALSE(link->listener()->shouldAccept(XPCConnection::toMachService("com.quillmark.tests.peer")));
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
    // The expected pid is read from another connection that was not opened either, so the test
    // does not depend on what number such a connection reports.
    EXPECT_EQ(logger->messages("debug").back(),
              "Communication: Cannot get application data for PID: " +
                  std::to_string(XPCConnection::toMachService("x")->processIdentifier()));
}

// A reconnect must not leave the agent with a dead way back. Therefore both rounds check that a
// callback on the latest endpoint is answered, not merely that the listener object changed.
TEST_F(AppCommunicationTest, EachConnectMakesANewEndpointThatTheAgentCanCallBack) {
    FakeAgent agent;
    const auto link = makeLink();
    link->connectToAgent();
    const auto firstListener = link->listener()->xpcListener();
    sendEndpoint(*link);
    EXPECT_EQ(agent.callBack(), "reply");
    EXPECT_EQ(link->agentPid(), getpid());
    link->connectToAgent();
    EXPECT_NE(link->listener()->xpcListener(), firstListener);
    sendEndpoint(*link);
    EXPECT_EQ(agent.callBack(), "reply");
    // Two connects and two explicit sends give two endpoint messages, so connecting does not send
    // one by itself. Callers have to send it after they connect.
    EXPECT_EQ(agent.log.calls(), (std::vector<std::string>{kEndpoint, kEndpoint}));
    link->stop();
}

TEST_F(AppCommunicationTest, StopForUpdateAnswersEachRequestOnceAndAnOldAgentCountsAsStopped) {
    // An agent that exports only the first version fails the message with
    // an error of the link, not with a missing service.
    FakeAgent agent(XPCInterface("ESAppMessageProtocolV2", {{kEndpoint, {XPCType::endpoint}, {}}}));
    const auto link = makeLink();
    link->connectToAgent();
    auto request = std::make_shared<StopForUpdateRequest>();
    link->stopForUpdate(request);
    // The answer is true although the message failed: an agent that does not know the message must
    // not hold up an update.
    EXPECT_EQ(request->wait(20s), true);
    // complete() returns false because the request already has its answer; the first one stands.
    EXPECT_FALSE(request->complete(false));
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
    link->stop();
}

// Running out of time closes the request. complete() reports false afterwards and a later wait()
// still gives nothing, so a waiter that has moved on cannot be told something else in hindsight.
TEST_F(AppCommunicationTest, AStopForUpdateAnswerAfterTheWaiterGaveUpIsDropped) {
    StopForUpdateRequest request;
    EXPECT_EQ(request.wait(1ms), std::nullopt);
    EXPECT_FALSE(request.complete(true));
    EXPECT_EQ(request.wait(1ms), std::nullopt);
    // The next question starts from nothing: the late answer did not reach it.
    StopForUpdateRequest next;
    EXPECT_TRUE(next.complete(false));
    EXPECT_EQ(next.wait(1ms), false);
}

TEST_F(AppCommunicationTest, AnInvalidatedLinkIsRebuiltThreeSecondsLaterWithANewEndpoint) {
    FakeAgent agent;
    // Turning connections away invalidates the link, which is a different event from the
    // interruption that dropConnections() causes further down.
    agent.accepting = false;
    const auto link = makeLink();
    link->connectToAgent();
    sendEndpoint(*link);
    ASSERT_TRUE(waitForLine(
        "error", "Application: Communication with Quillmark Agent failed. Restarting in 3 seconds..."));
    EXPECT_FALSE(link->isRunning());
    // The old listener goes with the link, so the endpoint sent after the restart has to come from
    // a new one.
    EXPECT_EQ(link->listener()->xpcListener(), nullptr);
    drainMain();
    EXPECT_EQ(menu->calls(), (std::vector<std::string>{"saveLogs off", "items off"}));

    agent.accepting = true;
    // One millisecond short of the 3000 ms delay. Draining the timer queue makes sure that a
    // restart fired too early would already show in the agent's calls.
    clock->advance(2999ms);
    timerQueue.sync([] {});
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{});
    clock->advance(1ms);
    ASSERT_TRUE(agent.log.waitFor(1));
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{kEndpoint});
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(agent.callBack(), "reply");
    drainMain();
    EXPECT_EQ(menu->calls(), (std::vector<std::string>{"saveLogs off", "items off", "items on"}));
    link->stop();
}

TEST_F(AppCommunicationTest, AStopAskedByTheApplicationNeverRestartsTheLink) {
    FakeAgent agent;
    const auto link = makeLink();
    link->connectToAgent();
    sendEndpoint(*link);
    // Taken before stop(), because the test needs this connection's queue afterwards to wait for
    // its handlers.
    const auto connection = link->xpcConnection();
    link->stop();
    agent.dropConnections();
    // Lets a handler set off by the drop finish first. The clock then moves 10 seconds, well past
    // the 3 second delay, so a restart wrongly planned by that handler would come due.
    connection->queue().sync([] {});
    clock->advance(10s);
    timerQueue.sync([] {});
    drainMain();
    EXPECT_EQ(menu->calls(), std::vector<std::string>{});
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{kEndpoint});
}

TEST_F(AppCommunicationTest, AnInterruptionActsOnlyWhenANewAgentProcessRuns) {
    FakeAgent agent;
    const auto link = makeLink();
    link->connectToAgent();
    sendEndpoint(*link);
    ASSERT_EQ(agent.callBack(), "reply");
    ASSERT_EQ(link->agentPid(), getpid());

    // The same agent process still runs: nothing is sent, the menu stays.
    processes->setRunning(getpid());
    agent.dropConnections();
    // The count of looks so far is passed in, and the clock moves on until the finder has been
    // asked again.
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    // The finder was asked, but the poll may not have acted on the answer yet; this waits for the
    // rest of its step.
    timerQueue.sync([] {});
    drainMain();
    EXPECT_EQ(menu->calls(), std::vector<std::string>{});
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{kEndpoint});

    // The next message takes the connection up again; then no agent for a
    // while, then a new one: the endpoint again, the menu off then on.
    link->rapidCheckin();
    ASSERT_TRUE(agent.log.waitFor(2));
    // No value stands for no running agent. Two looks in this state show that the poll goes on
    // when it finds nothing.
    processes->setRunning(std::nullopt);
    agent.dropConnections();
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    processes->setRunning(4242);
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    ASSERT_TRUE(agent.log.waitFor(3));
    ASSERT_TRUE(menu->waitFor(3));
    drainMain();
    EXPECT_EQ(menu->calls(), (std::vector<std::string>{"saveLogs off", "items off", "items on"}));
    EXPECT_EQ(agent.log.calls(), (std::vector<std::string>{kEndpoint, "rapidCheckinWithReply:", kEndpoint}));
    EXPECT_EQ(link->agentPid(), 4242);
    link->stop();
}

// Two drops with one poll under way: the second falls between the poll's look and its decision. If
// the poll then ended because it had seen the old agent, nobody would notice the new one.
TEST_F(AppCommunicationTest, AnInterruptionWhileThePollLooksKeepsThePollGoing) {
    FakeAgent agent;
    const auto link = makeLink();
    link->connectToAgent();
    sendEndpoint(*link);
    ASSERT_EQ(agent.callBack(), "reply");

    // The poll looks while the first agent still runs...
    processes->setRunning(getpid());
    processes->holdNextLook();
    // The deleter releases the held look and deletes nothing, as the fixture owns the finder.
    // Without it, an ASSERT that leaves the test early would leave the timer queue stuck in that
    // look.
    const std::unique_ptr<qm::test::ScriptedAgentProcessFinder,
                          void (*)(qm::test::ScriptedAgentProcessFinder*)>
        releaseOnExit(processes.get(), [](qm::test::ScriptedAgentProcessFinder* held) { held->release(); });
    agent.dropConnections();
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));

    // ...and before it has acted on what it saw, the link is interrupted
    // again. A message the agent receives came on a connection made after
    // that drop, so the interruption was handed to the link before it.
    std::size_t received = agent.log.calls().size();
    // A message sent while a connection is breaking can be lost, so it is sent again: 100 rounds
    // of up to 200 ms, about 20 seconds. The count is read anew on success, since more than one
    // may have arrived.
    const auto sendUntilReceived = [&] {
        for (int round = 0; round < 100; ++round) {
            link->rapidCheckin();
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
    // Waits until the interruption has been handed over before the look is let go; otherwise the
    // order this test is about would be left to chance.
    link->xpcConnection()->queue().sync([] {});
    processes->release();
    timerQueue.sync([] {});

    // The poll saw the old agent, but it goes on and finds the new one.
    processes->setRunning(4242);
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    ASSERT_TRUE(agent.log.waitFor(received + 1));
    EXPECT_EQ(agent.log.calls().back(), kEndpoint);
    EXPECT_EQ(link->agentPid(), 4242);
    link->stop();
}

// The application's reaction to an interruption (the endpoint sent again, the
// new agent connecting back) may run before the poll returns; the poll's
// record of the new agent came after it and could overwrite what the
// reaction had learnt, or be missing when the menu came back.
class InterruptionPidRecorder : public AppCommunicationDelegate {
  public:
    void communicationInterrupted() override {
        // The pid is read inside the callback, since a look at it afterwards could not tell
        // whether it was set before or after the reaction.
        if (const auto held = link.lock()) pidsSeen.push_back(held->agentPid());
    }
    void communicationInvalidated() override {}
    std::weak_ptr<AppCommunication> link;
    std::vector<pid_t> pidsSeen;
};

TEST_F(AppCommunicationTest, TheNewAgentsPidIsKeptBeforeTheApplicationReactsToTheInterruption) {
    FakeAgent agent;
    const auto link = makeLink();
    const auto recorder = std::make_shared<InterruptionPidRecorder>();
    recorder->link = link;
    // Takes the place of the application side that makeLink() set, so the menu plays no part here.
    link->setDelegate(recorder);
    link->connectToAgent();
    sendEndpoint(*link);
    ASSERT_EQ(agent.callBack(), "reply");
    processes->setRunning(4242);
    agent.dropConnections();
    ASSERT_TRUE(processes->advanceUntilLooked(*clock, processes->looks()));
    timerQueue.sync([] {});
    // One entry means one reaction, and 4242 rather than getpid() means that the new pid was
    // stored before it.
    EXPECT_EQ(recorder->pidsSeen, std::vector<pid_t>{4242});
    EXPECT_EQ(link->agentPid(), 4242);
    link->stop();
}

TEST_F(AppCommunicationTest, AnAuditBatchReachesOnlyAShownWindowAndAHiddenOneStopsTheFeed) {
    FakeAgent agent;
    const auto link = makeLink();
    link->connectToAgent();
    sendEndpoint(*link);
    const auto batch = std::vector{qm::test::auditEventRecord("2026-01-01", "/bin/a")};

    // Before the window exists: dropped without a word.
    application->realtimeUnifiedAuditReceived(batch);
    drainMain();
    auto window = std::make_shared<qm::test::RecordingRealtimeAuditWindow>();
    application->setRealtimeUnifiedAuditWindow(window);
    application->realtimeUnifiedAuditReceived(batch);
    drainMain();
    // The window object stays and is merely hidden. The next batch must not be shown, and the
    // agent is told to stop sending.
    window->visible = false;
    application->realtimeUnifiedAuditReceived(batch);
    drainMain();
    ASSERT_TRUE(agent.log.waitFor(2));

    EXPECT_EQ(window->calls(), std::vector<std::string>{"addEvents /bin/a"});
    // One stop message for three batches: the batch that came before there was a window did not
    // cause one.
    EXPECT_EQ(agent.log.calls(), (std::vector<std::string>{kEndpoint, "stopRealtimeUnifiedAuditWithReply:"}));
    EXPECT_EQ(
        logger->messages("error"),
        std::vector<std::string>{"Application Communication: Realtime Unified Audit window is not open. "
                                 "Cancelling Unified Realtime Audit"});

    application->showDebugOptions(true);
    application->showDebugOptions(false);
    drainMain();
    // The debug items are switched on the main queue too, hence the drain before this check.
    EXPECT_EQ(menu->calls(), (std::vector<std::string>{"debug shown", "debug hidden"}));
    link->stop();
}

}  // namespace applink_tests
}  // namespace qm::app
