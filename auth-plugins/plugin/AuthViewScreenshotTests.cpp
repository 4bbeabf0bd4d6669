/*
 * Puts one view through both of its layouts in the dialog that the security agent's host code
 * builds, and compares what a user would see. The mechanism is invoked once. Each case then
 * activates that same view with its own user, asks for its layout, and checks the fields, their
 * echo modes and the screenshot in turn.
 */
#include <QDialog>
#include <QLineEdit>

#include "auth-plugins/plugin/AuthView.h"
#include "auth-plugins/plugin/testing/PluginTestFixture.h"
#include "platform/security/authorization/security-agent/SecurityAgentDialogs.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"

namespace qm::authplugin::testing {
namespace view_screenshots {

// The plug-in's two layouts as the security agent host shows them, after the
// agent denied the admin right.
class AuthViewScreenshotTest : public PluginTestFixture {
  protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is built, so this comes ahead of
        // the fixture's set-up.
        test::testApplication();
        PluginTestFixture::SetUp();
    }

    // The right and client hints are set before the invocation, which is expected to create the
    // view. A missing view throws because there is no object to return a reference to, and the
    // EXPECT before it would let the test run on.
    AuthView& shownView() {
        engine.setRequest(kAdminRight, kClient);
        mechanism = newMechanism();
        EXPECT_EQ(interface->MechanismInvoke(mechanism), 0);
        auto* view = mechanismOf(mechanism).authView.get();
        if (!view) throw std::runtime_error("no view shown");
        return *view;
    }

    AuthorizationMechanismRef mechanism = nullptr;
};

TEST_F(AuthViewScreenshotTest, BothLayoutsScreenshot) {
    struct Case {
        const char* name;
        SFViewType type;
        SFUserInformation user;
        std::vector<std::string> texts;
        // The fields as shown, secure ones hiding what is typed.
        std::vector<std::pair<std::string, QLineEdit::EchoMode>> fields;
    } cases[] = {
        {"auth-plugin-view-password",
         SFViewTypeCredentials,
         {{SFAuthorizationPluginViewUserShortNameKey, "bob"}},
         {"Password:", "OK", "Cancel"},
         {{"", QLineEdit::Password}}},
        // Without a served user an administrator is proposed.
        {"auth-plugin-view-name-and-password",
         SFViewTypeIdentityAndCredentials,
         {},
         {"User Name:", "alice", "Password:", "OK", "Cancel"},
         {{"alice", QLineEdit::Normal}, {"", QLineEdit::Password}}},
    };
    auto& view = shownView();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Activation comes before viewForType so that the layout is filled for this case. The view
        // is reused, so the second case also shows that an empty user replaces the bob of the
        // first with the proposed alice.
        view.willActivateWithUser(c.user);
        const auto shown = securityagent::makePluginViewDialog(view.viewForType(c.type).get());
        // This has to stop the test on a mismatch, because the loop indexes both lists by the
        // expected size.
        ASSERT_EQ(shown.fields.size(), c.fields.size());
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(shown.fields[i].second->text().toStdString(), c.fields[i].first);
            EXPECT_EQ(shown.fields[i].second->echoMode(), c.fields[i].second);
        }
        // The password field of the layout is where typing starts.
        EXPECT_EQ(shown.fields.back().first, view.firstKeyView());
        shown.dialog->show();
        const auto result = test::checkScreenshot(*shown.dialog, c.name, c.texts);
        EXPECT_TRUE(result.problems.empty()) << ::testing::PrintToString(result.problems);
        EXPECT_TRUE(std::filesystem::exists(result.png));
    }
}

}  // namespace view_screenshots
}  // namespace qm::authplugin::testing
