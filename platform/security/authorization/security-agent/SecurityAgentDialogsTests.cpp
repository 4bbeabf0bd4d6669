/*
 * Builds the agent's dialogs directly, without a host or a plug-in, and checks both their widgets
 * and how they look on screen. The credentials dialog is tried with a short and an overlong right
 * name, the plug-in dialog with a mixed layout and with none.
 */
#include "platform/security/authorization/security-agent/SecurityAgentDialogs.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>

#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"

namespace qm::securityagent {
namespace {

// Qt widgets need an application object, so the fixture obtains one before a test body makes a
// dialog.
class SecurityAgentDialogsTest : public ::testing::Test {
  protected:
    QApplication& application = test::testApplication();
};

TEST_F(SecurityAgentDialogsTest, TheNameAndPasswordDialogScreenshot) {
    struct Case {
        const char* name;
        std::string right;
    } cases[] = {
        {"security-agent-credentials", "system.privilege.admin"},
        // A right's name is one long word: it wraps inside the dialog.
        {"security-agent-credentials-long-right",
         "com.quillmark.platform.a-right-whose-name-is-far-longer-than-the-dialog-is-wide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dialog = makeCredentialsDialog(c.right);
        EXPECT_EQ(dialog->windowTitle().toStdString(), kDialogTitle);
        // The children come back in the order they were added, so index 0 is the name and index 1
        // the password. The size check has to stop the test, as the lines after it index the list.
        const auto fields = dialog->findChildren<QLineEdit*>();
        ASSERT_EQ(fields.size(), 2);
        EXPECT_EQ(fields[0]->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(fields[1]->echoMode(), QLineEdit::Password);
        dialog->show();
        const auto result =
            test::checkScreenshot(*dialog, c.name,
                                  {"Enter an administrator's name and password to allow " + c.right + ".",
                                   "User Name:", "Password:", "OK", "Cancel"});
        EXPECT_TRUE(result.problems.empty()) << ::testing::PrintToString(result.problems);
    }
}

// A plug-in's layout is shown control by control, in its order; a control the
// plug-in left out is skipped, and a view without a layout still has its
// buttons (its window is one `make screenshots` keeps).
TEST_F(SecurityAgentDialogsTest, APluginLayoutIsShownControlByControlAndTheEmptyViewScreenshot) {
    NSView layout;
    // Four entries with a null second one. Three controls are reported, and two fields remain once
    // the label is set aside: fields[0] belongs to subviews[2] and fields[1] to subviews[3].
    layout.subviews = {std::make_shared<NSControl>(NSControl::Kind::label, "Code:"), nullptr,
                       std::make_shared<NSControl>(NSControl::Kind::textField, "proposed"),
                       std::make_shared<NSControl>(NSControl::Kind::secureTextField, "typed")};
    const auto shown = makePluginViewDialog(&layout);
    EXPECT_EQ(shown.controls, (std::vector<std::string>{"label:Code:", "textField", "secureTextField"}));
    ASSERT_EQ(shown.fields.size(), 2u);
    // Compares the pointers, not the contents: what the user types is written back through this
    // pointer, so it has to be the layout's own control and not a copy.
    EXPECT_EQ(shown.fields[0].first, layout.subviews[2]);
    EXPECT_EQ(shown.fields[0].second->text().toStdString(), "proposed");
    EXPECT_EQ(shown.fields[0].second->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(shown.fields[1].first, layout.subviews[3]);
    EXPECT_EQ(shown.fields[1].second->echoMode(), QLineEdit::Password);

    // No layout at all must still give a dialog that the user can leave.
    const auto empty = makePluginViewDialog(nullptr);
    EXPECT_TRUE(empty.controls.empty());
    EXPECT_TRUE(empty.fields.empty());
    empty.dialog->show();
    const auto result =
        test::checkScreenshot(*empty.dialog, "security-agent-empty-plugin-view", {"OK", "Cancel"});
    EXPECT_TRUE(result.problems.empty()) << ::testing::PrintToString(result.problems);
}

}  // namespace
}  // namespace qm::securityagent
