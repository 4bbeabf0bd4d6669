// The installer's update handshake over the real link, against the test
// agent run as a separate program: the agent's answer travels on the link's
// own threads while the installer blocks the main thread waiting for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/AppCommunication.h"
#include "app/AppMessage.h"
#include "app/SystemExtensionInstaller.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/network-extension/testing/ScopedConfigurationService.h"
#include "platform/system-extensions/SystemExtensionDriver.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

namespace qm::app {
namespace installer_agent_tests {

using namespace std::chrono_literals;
using qm::test::TestAgentProcess;

// The members are built in the order they are declared, so the temporary root, the configuration
// service and the recording logger are in place before the installer is created.
class InstallerWithTestAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
        link = AppCommunication::create(std::make_shared<AppMessage>());
        installer->setAppCommunication(link);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, and then the link was not created.
        if (link) link->stop();
    }
    static TestAgentProcess::Options installedAgent() { return TestAgentProcess::installedFor("app"); }
    // Plays one update from version 1 to version 2 and returns what the installer answered the
    // system. It can be called again in the same test, and each call submits a new request.
    OSSystemExtensionReplacementAction offerUpdate() {
        installer->install();
        auto answer = sysext::Driver::offerReplacement(driver->lastRequest(),
                                                       {"com.quillmark.app.agent", "1", "1.0", ""},
                                                       {"com.quillmark.app.agent", "2", "2.0", ""});
        // The zero wait only polls the future, so the main loop keeps running until the answer is
        // there or 40 seconds have passed.
        EXPECT_TRUE(runMainLoopUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 40s));
        sysext::Driver::complete(driver->lastRequest());
        // Runs what the completion left on the main queue, so that the caller reads the
        // installer's state after it.
        drainMainQueue();
        return answer.get();
    }

    qm::test::TemporarySystemRoot root;
    qm::test::ScopedConfigurationService filterConfiguration;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<sysext::Driver> driver = std::make_shared<sysext::Driver>();
    // The manager gets the same driver as the test, which is how lastRequest() finds the request
    // that install() submitted.
    std::shared_ptr<SystemExtensionInstaller> installer = SystemExtensionInstaller::create(
        "com.quillmark.app.agent", {std::make_shared<OSSystemExtensionManager>(driver),
                                    std::make_shared<NEFilterManager>(), std::nullopt, ""});
    std::shared_ptr<AppCommunication> link;
};

TEST_F(InstallerWithTestAgentTest, TheAgentsAnswerReachesTheBlockedMainThread) {
    // The agent is started before the link connects, so there is something to connect to.
    TestAgentProcess agent(installedAgent());
    link->connectToAgent();
    // The refusal first: an agent that agreed to stop may drop the link.
    ASSERT_TRUE(agent.commandAcknowledged("answer stopForUpdate false"));
    EXPECT_EQ(offerUpdate(), OSSystemExtensionReplacementAction::cancel);
    // The line ends with this process's id, which shows that the request came from here and
    // reached the other program.
    EXPECT_TRUE(agent.waitForLine("event stopForUpdate " + std::to_string(getpid())));
    const auto errors = logger->messages("error");
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "System Extension Installer: Failed to stop Quillmark Agent to update. Canceling..."),
              errors.end());

    // The same agent and link serve the second round; only the agent's answer changes.
    ASSERT_TRUE(agent.commandAcknowledged("answer stopForUpdate true"));
    EXPECT_EQ(offerUpdate(), OSSystemExtensionReplacementAction::replace);
    EXPECT_EQ(installer->state(), SystemExtensionState::installed) << "completed after the replacement";
}

// The link exists here but connectToAgent() is not called, so the refusal has to come from the
// installer's own side.
TEST_F(InstallerWithTestAgentTest, WithoutAConnectionTheUpdateIsCancelledAtOnce) {
    EXPECT_EQ(offerUpdate(), OSSystemExtensionReplacementAction::cancel);
    const auto errors = logger->messages("error");
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "System Extension Installer: Failed to stop Quillmark Agent to update. Canceling..."),
              errors.end());
}

}  // namespace installer_agent_tests
}  // namespace qm::app
