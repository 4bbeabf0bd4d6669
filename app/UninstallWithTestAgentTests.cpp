// The "-uninstall" command over the application's real link to the agent's
// own side of it, the test agent, found among the running processes as the
// application finds the agent. The agent is root's program at a root-owned
// path, so these tests run only as root; the authorization request and the
// person's user are fakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppCommunication.h"
#include "app/AppMessage.h"
#include "app/UninstallCommand.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

namespace qm::app {
namespace uninstall_agent_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::TestAgentProcess;
using Strings = std::vector<std::string>;

// How the command ended: an exit status, or the extension's removal.
class Ending {
  public:
    // The two endings share one slot as plain strings, so a test compares a single value:
    // exited(1) gives "exit 1", an extension removal gives "deactivateExtension".
    void exited(int status) { set("exit " + std::to_string(status)); }
    void deactivated() { set("deactivateExtension"); }
    void printed(const std::string& line) {
        std::lock_guard lock(mutex_);
        printed_.push_back(line);
    }
    std::optional<std::string> wait() {
        std::unique_lock lock(mutex_);
        // The predicate also covers an end that was set before the wait began, so an early
        // callback isn't missed. After 20 seconds without one, end_ is still empty and the
        // comparison in the test fails instead of hanging.
        changed_.wait_for(lock, 20s, [&] { return end_.has_value(); });
        return end_;
    }
    Strings printedLines() const {
        std::lock_guard lock(mutex_);
        return printed_;
    }

  private:
    void set(std::string end) {
        {
            // The lock ends with the inner block, before the notification, so the woken waiter can
            // take the mutex at once. A later end replaces an earlier one.
            std::lock_guard lock(mutex_);
            end_ = std::move(end);
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> end_;
    Strings printed_;
};

// Wires the command to a real AppCommunication while recording what it logs, shows, prints and
// ends with. A test starts the agent and sets its answers first, then calls run(), which connects,
// starts the command and blocks until Ending has a value.
class UninstallWithTestAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown still runs, which is why it
        // checks link for null.
        if (geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
        AppCommunication::Collaborators collaborators;
        collaborators.clock = clock;
        link = AppCommunication::create(std::make_shared<AppMessage>(), collaborators);
    }
    void TearDown() override {
        if (link) link->stop();
    }
    static TestAgentProcess::Options installedAgent() { return TestAgentProcess::installedFor("app"); }
    // Runs the command as `user`, whose authorization request answers
    // `status`, and waits for its end.
    std::optional<std::string> run(const std::string& user, OSStatus status) {
        // Connecting waits until here, not in SetUp, because the test body has to start its agent
        // before the application looks for one.
        link->connectToAgent();
        UninstallCommandCollaborators collaborators;
        collaborators.arguments = {"/Applications/Quillmark.app/Contents/MacOS/Quillmark", "-uninstall"};
        collaborators.uninstaller.userName = user;
        collaborators.uninstaller.requestAdministratorRight = [this, status] {
            ++authorizationRequests;
            return status;
        };
        // Does nothing, so a run as "bob", a user whose UI agent would be unloaded, leaves the
        // launchd jobs of the test machine alone.
        collaborators.uninstaller.unloadUIAgent = [] {};
        collaborators.deactivateExtension = [this] { ending.deactivated(); };
        collaborators.print = [this](const std::string& line) { ending.printed(line); };
        collaborators.exit = [this](int exitStatus) { ending.exited(exitStatus); };
        // The test's thread blocks in ending.wait() below, so the command gets a separate queue
        // for its main-queue work.
        collaborators.mainQueue = mainQueue;
        runUninstallCommand(uninstallLinkOver(link), std::move(collaborators));
        return ending.wait();
    }
    // Picks the uninstall steps out of the agent's output in the order they were written. Matching
    // is by prefix but the whole line is kept, so arguments such as the "false" of "event
    // stopAgent false" can be compared too. No prefix begins another, so a line is added at most
    // once.
    static Strings uninstallEvents(const TestAgentProcess& agent) {
        Strings events;
        for (const auto& line : agent.lines())
            for (const char* event : {"event stopBaselineScan", "event stopAgent",
                                      "event cleanUpForUninstall", "event prepareUninstallProcess"})
                if (line.starts_with(event)) events.push_back(line);
        return events;
    }

    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    // Members are initialised in declaration order, so the recorder must stand above the scope
    // built from it. The same holds for alerts and scopedAlerts.
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<test::RecordingAlertPresenter> alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueue mainQueue{"com.quillmark.tests.uninstall-agent-main"};
    std::shared_ptr<AppCommunication> link;
    Ending ending;
    // Atomic because the authorization callback may run on another thread than the test that reads
    // the count.
    std::atomic<int> authorizationRequests{0};
};

TEST_F(UninstallWithTestAgentTest, RootFromAShellHasTheAgentStopDeleteItsDataAndStartTheUninstaller) {
    TestAgentProcess agent(installedAgent());
    ASSERT_TRUE(agent.commandAcknowledged("answer silentUninstall false"));
    // No console user stands for root working from a shell; the prepare event below then carries
    // false, where the silent test with bob at the desktop gets true.
    ScopedConsoleUserProvider nobody(std::make_shared<FixedConsoleUserProvider>(std::nullopt));
    EXPECT_EQ(run("root", errAuthorizationSuccess), "deactivateExtension");
    // The agent is another process, so its last line may be read only after the command has ended.
    // Waiting for it keeps the comparison below from seeing a partial list.
    ASSERT_TRUE(agent.waitForLine("event prepareUninstallProcess false"));
    EXPECT_EQ(uninstallEvents(agent),
              (Strings{"event stopBaselineScan", "event stopAgent false", "event cleanUpForUninstall",
                       "event prepareUninstallProcess false"}));
    // The right is requested even from root, before any rule about root applies.
    EXPECT_EQ(authorizationRequests, 1);
    EXPECT_TRUE(ending.printedLines().empty());
    EXPECT_TRUE(logger->messages("error").empty());
}

TEST_F(UninstallWithTestAgentTest, AnAgentThatRefusesToStopIsNeitherStoppedNorAskedToPrepare) {
    TestAgentProcess agent(installedAgent());
    ASSERT_TRUE(agent.commandAcknowledged("answer silentUninstall false"));
    ASSERT_TRUE(agent.commandAcknowledged("answer mayStopEnforcement false"));
    ScopedConsoleUserProvider nobody(std::make_shared<FixedConsoleUserProvider>(std::nullopt));
    EXPECT_EQ(run("root", errAuthorizationSuccess), "exit 1");
    // The refusal must come before the first step: not even the baseline scan may have been
    // stopped.
    EXPECT_TRUE(uninstallEvents(agent).empty()) << ::testing::PrintToString(agent.lines());
    // Uninstaller::uninstall returns the same false for a missing right and for a refused stop, so
    // this one line names both causes.
    EXPECT_EQ(
        ending.printedLines(),
        Strings{"Quillmark Uninstall failed: User is not root or not authorized, or Quillmark Agent refused "
                "to stop."});
    // The level tells the causes apart: Uninstaller logs a refused stop as info, but a missing
    // authorization as error with the same beginning.
    const auto info = logger->messages("info");
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& line) {
        return line.starts_with("Uninstaller: Cannot uninstall Quillmark.");
    }));
}

TEST_F(UninstallWithTestAgentTest, AStandardUserWithoutTheRightNeverAsksTheAgentToStop) {
    TestAgentProcess agent(installedAgent());
    ASSERT_TRUE(agent.commandAcknowledged("answer silentUninstall false"));
    ScopedConsoleUserProvider atDesktop(std::make_shared<FixedConsoleUserProvider>("bob"));
    EXPECT_EQ(run("bob", errAuthorizationCanceled), "exit 1");
    // Authorization is checked before stopForUninstall is called, so a cancelled request leaves
    // the agent untouched.
    EXPECT_TRUE(uninstallEvents(agent).empty()) << ::testing::PrintToString(agent.lines());
    EXPECT_EQ(alerts->alerts(),
              (std::vector<Alert>{{"Quillmark Uninstall failed",
                                   "There was an error uninstalling Quillmark. Cannot obtain admin rights.",
                                   AlertStyle::critical}}));
    // The order matters: the Uninstaller logs its reason first, then the command reports the
    // failure together with the user's name.
    EXPECT_EQ(
        logger->messages("error"),
        (Strings{"Uninstaller: Cannot uninstall Quillmark. User is not authorized.",
                 "Application: There was an error uninstalling Quillmark. Cannot obtain admin rights. User: "
                 "bob"}));
}

TEST_F(UninstallWithTestAgentTest, ASilentUninstallTheServerAllowsAsksNobodyAndPreparesTheElevation) {
    TestAgentProcess agent(installedAgent());
    ASSERT_TRUE(agent.commandAcknowledged("answer silentUninstall true"));
    ScopedConsoleUserProvider atDesktop(std::make_shared<FixedConsoleUserProvider>("bob"));
    // The cancelled status is a trap: had the request been made, bob would have been turned down
    // and the run would have ended with "exit 1".
    EXPECT_EQ(run("bob", errAuthorizationCanceled), "deactivateExtension");
    ASSERT_TRUE(agent.waitForLine("event prepareUninstallProcess true"));
    EXPECT_EQ(authorizationRequests, 0);
    EXPECT_TRUE(alerts->alerts().empty());
}

// No agent is started here, so the run must succeed without one.
TEST_F(UninstallWithTestAgentTest, WithNoAgentRunningRootRemovesOnlyTheBundle) {
    const fs::path bundle = root.path() / "Applications/Quillmark.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/Quillmark") << "program";
    // A neighbour in the same folder, there to show that the removal takes the one bundle and not
    // its parent folder.
    std::ofstream(root.path() / "Applications/Other.app") << "another program";
    fs::create_directories(root.path() / "Library/LaunchAgents");
    std::ofstream(root.path() / "Library/LaunchAgents/com.quillmark.app.UIAgent.plist") << "job";
    ScopedConsoleUserProvider nobody(std::make_shared<FixedConsoleUserProvider>(std::nullopt));
    EXPECT_EQ(run("root", errAuthorizationSuccess), "exit 0");
    // symlink_status doesn't follow links, so even a dangling link left at the bundle's path would
    // fail this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_TRUE(fs::exists(root.path() / "Applications/Other.app"));
    EXPECT_TRUE(fs::exists(root.path() / "Library/LaunchAgents/com.quillmark.app.UIAgent.plist"));
    // Stays at zero although the fake would have granted the right: this path ends without asking
    // for it.
    EXPECT_EQ(authorizationRequests, 0);
    EXPECT_TRUE(logger->messages("error").empty());
}

}  // namespace uninstall_agent_tests
}  // namespace qm::app
