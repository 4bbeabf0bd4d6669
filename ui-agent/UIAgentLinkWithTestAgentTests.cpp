// The UI agent's link against the agent's own side of it, the test agent,
// run as a separate program. The agent is recognised from the kernel's
// record of its process, so these tests install it as root's file at the
// agent's path and run only as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/xpc/XPCError.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"
#include "ui-agent/UIAgentCommunication.h"
#include "ui-agent/testing/RecordingUIAgentDelegates.h"

namespace qm::uiagent {
namespace {

using namespace std::chrono_literals;
using qm::test::TestAgentProcess;

// Plays the hub for the link: a report is recorded first, then an interruption has the endpoint
// sent again and a failure asks for the restart. The link is held weakly, so the hub does not keep
// it alive.
class EndToEndHub : public test::RecordingLinkDelegate {
  public:
    std::weak_ptr<UIAgentCommunication> link;
    void agentConnectionInterrupted() override {
        RecordingLinkDelegate::agentConnectionInterrupted();
        if (const auto strong = link.lock()) strong->resendEndpointAfterInterruption();
    }
    void agentConnectionFailed() override {
        RecordingLinkDelegate::agentConnectionFailed();
        if (const auto strong = link.lock()) strong->restartAfterFailure();
    }
};

// Sets up one link per test, with the delegates in place before anything connects. The clock is
// the one collaborator replaced, so peer recognition and the search for the agent's process stay
// at their defaults.
class UIAgentLinkWithTestAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp and the test body does not run, but TearDown still does;
        // link is null then, hence the check there.
        if (geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
        UIAgentCommunication::Collaborators collaborators;
        collaborators.clock = clock;
        message->setDelegate(application);
        link = UIAgentCommunication::create(message, collaborators);
        hub->link = link;
        link->setDelegate(hub);
    }
    void TearDown() override {
        if (link) link->stop();
    }
    static TestAgentProcess::Options installedAgent() { return TestAgentProcess::installedFor("uiAgent"); }
    // Returns once the endpoint's send has completed; acceptance of the agent comes separately and
    // is awaited on the hub. A failed ASSERT in here leaves this helper, not the calling test.
    void linkUp() {
        link->connect();
        auto sent = std::make_shared<std::promise<void>>();
        auto future = sent->get_future();
        link->sendReverseEndpoint([sent] { sent->set_value(); });
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    }
    bool hasError(const std::string& line) const {
        for (int round = 0; round < 2000; ++round) {
            for (const auto& message : logger->messages("error"))
                if (message == line) return true;
            // Asks for far more calls than these tests make, so it acts as a pause of 10 ms. With
            // 2000 rounds the search lasts about 20 seconds.
            hub->waitFor(1000, 10ms);
        }
        return false;
    }

    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<test::RecordingMessageDelegate> application =
        std::make_shared<test::RecordingMessageDelegate>();
    std::shared_ptr<UIAgentMessage> message = std::make_shared<UIAgentMessage>(DispatchQueue::global());
    std::shared_ptr<EndToEndHub> hub = std::make_shared<EndToEndHub>();
    std::shared_ptr<UIAgentCommunication> link;
};

TEST_F(UIAgentLinkWithTestAgentTest, TheAgentConnectsBackAndIsAcceptedOnce) {
    TestAgentProcess agent(installedAgent());
    linkUp();
    ASSERT_TRUE(agent.waitForLine("event uiAgentConnectionEstablished"));
    ASSERT_TRUE(hub->waitFor(1));
    EXPECT_EQ(hub->calls(), std::vector<std::string>{"agentConnected"});
    // The pid is taken from the accepted connection, so it must match the process the test
    // started.
    EXPECT_EQ(link->agentPid(), agent.pid());

    // Both ways work: a command reaches the hub, a send reaches the agent.
    agent.command("send uiAgent checkForUpdateWithReply: []");
    EXPECT_TRUE(agent.waitForLine("reply checkForUpdateWithReply: []"));
    ASSERT_TRUE(application->waitFor(1));
    // The agent's checkForUpdate call arrives at the application's delegate as
    // restartUpdateManager.
    EXPECT_EQ(application->calls(), std::vector<std::string>{"restartUpdateManager"});
    link->saveSettings({"a@example.com", "h1"});
    EXPECT_TRUE(
        agent.waitForLine(R"(event saveUIAgentSettings {"requestEmail":"a@example.com","updateHash":"h1"})"));
    // Checked again at the end: traffic in both directions must not lead to a second acceptance.
    EXPECT_EQ(hub->calls(), std::vector<std::string>{"agentConnected"});
}

TEST_F(UIAgentLinkWithTestAgentTest, AnotherExecutableNamedLikeTheAgentIsRefused) {
    TestAgentProcess::Options options = installedAgent();
    // Root's file, with the agent's name, outside the system extensions.
    options.installedAt = "/Applications/Quillmark.app/Contents/MacOS/com.quillmark.app.agent";
    TestAgentProcess agent(options);
    linkUp();
    // The agent reports this event even though it is refused, so it proves nothing about
    // acceptance; the refusal shows in the call that follows.
    ASSERT_TRUE(agent.waitForLine("event uiAgentConnectionEstablished"));
    // The agent's link back fails: at once, or after the refusal closed it.
    agent.command("send uiAgent checkForUpdateWithReply: []");
    EXPECT_TRUE(agent.waitForLine([](const std::string& line) {
        return line.starts_with("error checkForUpdate") || line.starts_with("down checkForUpdate");
    })) << ::testing::PrintToString(agent.lines());
    EXPECT_TRUE(hasError("Communication: Unknown app with bundle id nil tried to connect to UIAgent"));
    EXPECT_EQ(hub->calls(), std::vector<std::string>{});
    EXPECT_EQ(application->calls(), std::vector<std::string>{});
    // Still the value from before any acceptance, because a refused peer's pid is not handed to
    // the link.
    EXPECT_EQ(link->agentPid(), -1);
}

TEST_F(UIAgentLinkWithTestAgentTest, ARestartedAgentGetsTheEndpointAgain) {
    auto first = std::make_unique<TestAgentProcess>(installedAgent());
    linkUp();
    ASSERT_TRUE(hub->waitFor(1));
    first->kill();
    TestAgentProcess second(installedAgent());
    // The poll looks every two seconds of the clock until it sees the new agent.
    for (int round = 0; round < 100 && hub->calls().size() < 3; ++round) {
        clock->advance(UIAgentCommunication::interruptionPollPeriod);
        hub->waitFor(3, 1s);
    }
    EXPECT_EQ(hub->calls(),
              (std::vector<std::string>{"agentConnected", "agentConnectionInterrupted", "agentConnected"}));
    EXPECT_TRUE(second.waitForLine("event uiAgentConnectionEstablished"));
    // The pid now belongs to the second process, and the command below shows that its way back
    // works too.
    EXPECT_EQ(link->agentPid(), second.pid());
    second.command("send uiAgent checkForUpdateWithReply: []");
    EXPECT_TRUE(second.waitForLine("reply checkForUpdateWithReply: []"));
}

TEST_F(UIAgentLinkWithTestAgentTest, AnAgentEndingDuringTheFirstVersionUpdateFailsTheCall) {
    TestAgentProcess agent(installedAgent());
    linkUp();
    ASSERT_TRUE(hub->waitFor(1));
    // The acknowledgement comes before the update is sent, so the agent already knows that it has
    // to exit on that call.
    ASSERT_TRUE(agent.commandAcknowledged("exit-on updateApplication"));
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    // The first version is asked for directly, so there is no older call to fall back on when the
    // agent ends, and the result is false.
    link->updateQuillmarkApp("/tmp/update", VersionCompareResult::downgradeWithV1Protocol,
                             [result](bool updated) { result->set_value(updated); });
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_TRUE(agent.waitForExit());
    EXPECT_TRUE(hasError("Communication: Failed to send update Application to Quillmark Agent. " +
                         std::string(XPCError(XPCError::Code::interrupted).what())));
}

}  // namespace
}  // namespace qm::uiagent
