// The alert a person at the desktop sees when the uninstall command cannot
// obtain administrator rights, drawn as the program draws it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QMessageBox>

#include <memory>
#include <string>
#include <vector>

#include "app/UninstallCommand.h"
#include "app/testing/FakeUninstallLink.h"
#include "app/testing/OffscreenWidgets.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/ui/QtAlertPresenter.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"

namespace qm::app {
namespace uninstall_alert_screenshot_tests {

// Gives the command a fixed process id, so that it finds an agent running without one being
// started.
class RunningAgent : public AgentProcessFinder {
  public:
    std::optional<pid_t> runningAgentPid() const override { return 4242; }
};

// Works in two halves. The uninstall command first runs with the administrator right refused and
// its alert is recorded; that same alert is then built as a real message box and checked against
// the stored picture and the expected texts.
TEST(UninstallAlertScreenshotTest, TheCancelledAdministratorPromptsAlertScreenshot) {
    auto alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts(alerts);
    ScopedConsoleUserProvider atDesktop(std::make_shared<FixedConsoleUserProvider>("bob"));
    auto calls = std::make_shared<test::CallLog>();
    DispatchQueue mainQueue("com.quillmark.tests.uninstall-alert-main");

    UninstallCommandCollaborators collaborators;
    collaborators.arguments = {"/Applications/Quillmark.app/Contents/MacOS/Quillmark", "-uninstall"};
    collaborators.uninstaller.userName = "bob";
    // The result of a person cancelling the prompt, which takes the command down its failure path.
    collaborators.uninstaller.requestAdministratorRight = [] { return errAuthorizationCanceled; };
    collaborators.agentProcessFinder = std::make_shared<RunningAgent>();
    // The exit is only logged, so the test process lives on. The lambda shares ownership of the
    // log, so it stays valid whenever the command calls it.
    collaborators.exit = [calls](int status) { calls->add("exit " + std::to_string(status)); };
    collaborators.mainQueue = mainQueue;
    runUninstallCommand(std::make_shared<test::FakeUninstallLink>(calls), std::move(collaborators));
    // The command can finish after runUninstallCommand returns, so its exit status is awaited
    // before the alerts are counted.
    ASSERT_TRUE(calls->waitUntil([](const auto& all) { return !all.empty() && all.back() == "exit 1"; }));
    ASSERT_EQ(alerts->alerts().size(), 1u);

    // Needed only from here on, since the first half records the alert and creates no widget.
    test::offscreenApplication();
    const auto box = QtAlertPresenter::makeMessageBox(alerts->alerts().front());
    box->show();
    ASSERT_TRUE(test::runEventsUntil([&] { return box->isVisible(); }));
    EXPECT_THAT(test::checkScreenshot(
                    *box, "alert-uninstall-failed",
                    {"Quillmark Uninstall failed",
                     "There was an error uninstalling Quillmark. Cannot obtain admin rights.", "OK"})
                    .problems,
                ::testing::IsEmpty());
}

}  // namespace uninstall_alert_screenshot_tests
}  // namespace qm::app
