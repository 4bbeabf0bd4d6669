#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "baseline-scanner/BaselineReverseMessage.h"
#include "baseline-scanner/BaselineScannerCommunication.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

namespace qm::scanner {
namespace link_tests {

using namespace std::chrono_literals;
using test::TestAgentProcess;

class RecordingReverseDelegate : public BaselineReverseMessageDelegate {
  public:
    void applicationPolicyUpdated() override { add("applicationPolicyUpdated"); }
    void maintenanceModeUpdated() override { add("maintenanceModeUpdated"); }
    void apiServersUpdated(const std::string& json) override { add("apiServersUpdated " + json); }
    void add(const std::string& call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
        }
        changed.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return calls.size() >= count; });
        return calls;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

class RecordingLinkDelegate : public BaselineScannerCommunicationDelegate {
  public:
    void baselineScannerCommunicationFailed() override { add("failed"); }
    void agentRestarted() override { add("agentRestarted"); }
    void add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// The scanner's link against the agent's own side of it (the test agent),
// recognised as the installed agent is.
class BaselineScannerLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
        message->setDelegate(reverse);
        link = BaselineScannerCommunication::create(message);
        link->setDelegate(linkDelegate);
    }
    void TearDown() override {
        if (link) link->stop();
    }
    static TestAgentProcess::Options installedAgent() {
        return TestAgentProcess::installedFor("baselineScanner");
    }
    bool loggedError(const std::string& line, TestAgentProcess& agent) const {
        for (int round = 0; round < 200; ++round) {
            for (const auto& message : logger->messages("error"))
                if (message == line) return true;
            agent.waitForLine("never", 0, 0s);
        }
        return false;
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<BaselineReverseMessage> message = std::make_shared<BaselineReverseMessage>();
    std::shared_ptr<RecordingReverseDelegate> reverse = std::make_shared<RecordingReverseDelegate>();
    std::shared_ptr<RecordingLinkDelegate> linkDelegate = std::make_shared<RecordingLinkDelegate>();
    std::shared_ptr<BaselineScannerCommunication> link;
};

TEST_F(BaselineScannerLinkTest, TheAgentIsAcceptedAndBothDirectionsCarryTheirMessages) {
    TestAgentProcess agent(installedAgent());
    link->connectToAgent();
    link->sendReverseEndpoint();
    ASSERT_TRUE(agent.waitForLine("event baselineScannerConnectionEstablished"));

    agent.command("send baselineScanner applicationPolicyUpdatedWithReply: []");
    EXPECT_TRUE(agent.waitForLine("reply applicationPolicyUpdatedWithReply: []"));
    agent.command("send baselineScanner maintenanceModeUpdatedWithReply: []");
    EXPECT_TRUE(agent.waitForLine("reply maintenanceModeUpdatedWithReply: []"));
    agent.command(R"(send baselineScanner apiServersUpdatedWithApiServersJson:withReply: ["[]"])");
    EXPECT_TRUE(agent.waitForLine("reply apiServersUpdatedWithApiServersJson:withReply: []"));
    EXPECT_EQ(reverse->waitFor(3),
              (std::vector<std::string>{"applicationPolicyUpdated", "maintenanceModeUpdated",
                                        "apiServersUpdated []"}));
    EXPECT_EQ(link->agentPid(), agent.pid());

    // Returns once the agent replied.
    link->sendScanCompleted();
    EXPECT_TRUE(agent.waitForLine("event scanCompleted"));
}

// A bundle identifier is what the caller's own files say: root's program
// named like the agent but outside the system extensions is not the agent.
TEST_F(BaselineScannerLinkTest, AnotherExecutableNamedLikeTheAgentIsRefused) {
    TestAgentProcess::Options options = installedAgent();
    options.installedAt = "/Applications/Quillmark.app/Contents/MacOS/com.quillmark.app.agent";
    TestAgentProcess agent(options);
    link->connectToAgent();
    link->sendReverseEndpoint();
    ASSERT_TRUE(agent.waitForLine("event baselineScannerConnectionEstablished"));

    agent.command("send baselineScanner applicationPolicyUpdatedWithReply: []");
    EXPECT_TRUE(agent.waitForLine([](const std::string& line) {
        return line.starts_with("error applicationPolicyUpdated") ||
               line.starts_with("down applicationPolicyUpdated");
    })) << ::testing::PrintToString(agent.lines());
    EXPECT_TRUE(loggedError(
        "Communication: Unknown app with bundle id nil tried to connect to Baseline Scanner", agent));
    EXPECT_TRUE(reverse->calls.empty());
    EXPECT_EQ(link->agentPid(), -1);
}

TEST(BaselineScannerLinkWithoutAgent, MessagesWithoutAConnectionAreLoggedAndReturn) {
    test::TemporarySystemRoot root;
    const auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    const auto link = BaselineScannerCommunication::create(std::make_shared<BaselineReverseMessage>());
    link->sendReverseEndpoint();
    link->sendScanCompleted();
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{
                  "Communication: Reverse comminication is not initialized. Cannot communicate.",
                  "Communication: ES Service is not initialized to send scan complete message"}));
}

// An interruption polls every two seconds until an agent runs, and offers
// the endpoint again only to a different agent process.
TEST(BaselineScannerLinkInterruption, OnlyAnAgentUnderANewPidIsToldAgain) {
    const auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::vector<std::vector<pid_t>> answers = {{}, {}, {77}};
    std::vector<std::chrono::nanoseconds> sleeps;
    BaselineScannerCommunication::Collaborators collaborators =
        BaselineScannerCommunication::Collaborators::system();
    collaborators.runningAgentPids = [&] {
        auto next = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return next;
    };
    collaborators.sleep = [&](std::chrono::nanoseconds duration) { sleeps.push_back(duration); };
    collaborators.agentServiceName = "com.quillmark.test.nobody-listens";
    const auto link =
        BaselineScannerCommunication::create(std::make_shared<BaselineReverseMessage>(), collaborators);
    const auto delegate = std::make_shared<RecordingLinkDelegate>();
    link->setDelegate(delegate);
    link->connectToAgent();

    link->connectionInterrupted();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"agentRestarted"});
    EXPECT_EQ(link->agentPid(), 77);

    // The same agent again: nothing to do.
    link->connectionInterrupted();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"agentRestarted"});
    link->stop();
}

}  // namespace link_tests
}  // namespace qm::scanner
