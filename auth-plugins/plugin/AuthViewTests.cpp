/*
 * Drives the password view against the fake engine: activates it, fills its fields, presses a
 * button, then reads the result, the context, the log and what the plug-in saved for reuse. Most
 * tests take the view from an invoked mechanism, and two build one directly on the engine, without
 * a mechanism. Because the engine accumulates results, a test that presses several buttons starts
 * a new evaluation wherever it needs to see one press alone.
 */
#include "auth-plugins/plugin/AuthView.h"

#include "auth-plugins/plugin/testing/PluginTestFixture.h"

namespace qm::authplugin::testing {
namespace {

using namespace std::chrono_literals;

// The view as the mechanism shows it after the agent denied the admin right.
class AuthViewTest : public PluginTestFixture {
  protected:
    // Checks that exactly one view was displayed and that it is the mechanism's own, then clears
    // what the invocation left behind. The hints survive newEvaluation, so the client path set
    // here can still be read when a test activates the view.
    AuthView& shownView() {
        engine.setRequest(kAdminRight, kClient);
        mechanism = newMechanism();
        EXPECT_EQ(interface->MechanismInvoke(mechanism), 0);
        EXPECT_EQ(engine.viewsShown.size(), 1u);
        auto* view = mechanismOf(mechanism).authView.get();
        EXPECT_EQ(engine.viewsShown.empty() ? nullptr : engine.viewsShown[0], view);
        engine.newEvaluation();
        if (!view) throw std::runtime_error("no view shown");
        return *view;
    }
    // Asking for the layout first makes it the current one, so the next OK press takes its name
    // and password from these two fields.
    void type(AuthView& view, const std::string& name, const std::string& password) {
        view.viewForType(SFViewTypeIdentityAndCredentials);
        view.identityAndPasswordViewUsernameTextField->stringValue = name;
        view.identityAndPasswordViewPasswordTextField->stringValue = password;
    }

    AuthorizationMechanismRef mechanism = nullptr;
};

// The supplied user only fills in the name field. Whoever is typed there is judged afresh on OK,
// so bob's valid password is denied although bob was the user supplied.
TEST_F(AuthViewTest, OnlyAnAdministratorsOwnPasswordAllowsEvenForASuppliedUser) {
    auto& view = shownView();
    view.willActivateWithUser({{SFAuthorizationPluginViewUserShortNameKey, "bob"}});
    EXPECT_EQ(view.username, "bob");
    EXPECT_EQ(view.identityAndPasswordViewUsernameTextField->stringValue, "bob");
    // A supplied name needs no proposal, so activation leaves the administrator list empty. The
    // attempts below show that OK can still tell alice from bob.
    EXPECT_TRUE(view.adminUsernames.empty());
    EXPECT_EQ(view.pathToClienApp, kClient);

    struct Case {
        const char* name;
        const char* password;
        AuthorizationResult result;
    } cases[] = {
        {"bob", "bob-pw", kAuthorizationResultDeny},   // a standard user's valid password
        {"alice", "wrong", kAuthorizationResultDeny},  // an administrator's wrong one
        {"alice", "", kAuthorizationResultDeny},          {"nobody", "x", kAuthorizationResultDeny},
        {"alice", "alice-pw", kAuthorizationResultAllow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password);
        // Without this the results of earlier attempts would stay in the list and the whole-vector
        // comparison below would fail from the second case on.
        engine.newEvaluation();
        type(view, c.name, c.password);
        view.buttonPressed(SFButtonTypeOK);
        // Comparing the whole vector also catches a press that sets two results.
        EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{c.result});
        if (c.result == kAuthorizationResultAllow) {
            EXPECT_EQ(engine.context("username"), c.name);
            EXPECT_EQ(engine.context("password"), c.password);
        } else {
            // A denied attempt must not leave either credential in the context.
            EXPECT_FALSE(engine.context("username"));
            EXPECT_FALSE(engine.context("password"));
        }
        // The typed password is wiped after an allow as well as after a deny.
        EXPECT_TRUE(view.identityAndPasswordViewPasswordTextField->stringValue.empty());
    }
    // The allowed case is the last one, so these values come from it; the log line confirms the
    // saving without showing the password.
    EXPECT_EQ(plugin->previousUsername, "alice");
    EXPECT_EQ(plugin->previousPassword, "alice-pw");
    EXPECT_TRUE(logged("debug", "AuthMechanism: Saving previous password (true) and username for alice"));
    // Every line logged during the test is searched, so neither valid password may appear at any
    // level, including that of the denied bob.
    for (const auto& line : logger->lines()) {
        EXPECT_EQ(line.message.find("alice-pw"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("bob-pw"), std::string::npos) << line.message;
    }
}

TEST_F(AuthViewTest, WithoutASuppliedUserAnAdministratorIsProposedAndOnlyAdministratorNamesAreTaken) {
    auto& view = shownView();
    view.willActivateWithUser({});
    // The list holds short and full names alike. The first two are in kNamesNeverProposed, so the
    // third, alice, is the first that may be proposed.
    EXPECT_EQ(view.adminUsernames,
              (std::vector<std::string>{"Quillmark", "Quillmark Admin", "alice", "Alice Smith"}));
    EXPECT_EQ(view.username, "alice");
    EXPECT_TRUE(logged("debug",
                       "AuthView: Got admin usernames list [\"Quillmark\", \"Quillmark Admin\", \"alice\", "
                       "\"Alice Smith\"]"));
    EXPECT_TRUE(logged("debug", "AuthView: Will activate for alice, client path " + std::string(kClient)));

    // Typing over the proposed name does not get round the list: bob's password is right, but bob
    // is not in it.
    type(view, "bob", "bob-pw");
    view.buttonPressed(SFButtonTypeOK);
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultDeny});
    EXPECT_FALSE(engine.context("username"));

    // The password-only layout takes the proposed name.
    engine.newEvaluation();
    EXPECT_EQ(view.viewForType(SFViewTypeCredentials), view.passwordView);
    EXPECT_EQ(view.firstKeyView(), view.passwordViewPasswordTextField);
    view.passwordViewPasswordTextField->stringValue = "alice-pw";
    view.buttonPressed(SFButtonTypeOK);
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
    // This layout has no name field, so the name in the context can only be the one proposed at
    // activation.
    EXPECT_EQ(engine.context("username"), "alice");
}

TEST_F(AuthViewTest, NoNameIsProposedWhenEveryAdministratorIsExcludedOrTheQueryFails) {
    // All four names are in kNamesNeverProposed, so the search for a proposal runs out and the
    // name stays empty.
    adminNames = {"Quillmark", "Quillmark Admin", "root", "System Administrator"};
    auto& view = shownView();
    view.willActivateWithUser({});
    EXPECT_EQ(view.username, "");

    adminQueryFails = true;
    // A second view that has not activated before, so a list left by the first cannot hide the
    // failing query.
    AuthView other(engine.callbacks(), engine.engine(), collaborators());
    other.willActivateWithUser({});
    EXPECT_TRUE(other.adminUsernames.empty());
    EXPECT_TRUE(logged("error", "AuthView: Unknown error. directory down"));
    // A directory that cannot say who is an administrator lets nobody in.
    type(other, "alice", "alice-pw");
    other.buttonPressed(SFButtonTypeOK);
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultDeny});
}

// Three presses on one view: Cancel, a button that is neither OK nor Cancel, and a Cancel whose
// result the engine refuses.
TEST_F(AuthViewTest, CancelAndOtherButtonsAndTheReuseDeadline) {
    auto& view = shownView();
    // Only the full name is supplied here, under its own key, and it is used when there is no
    // short name.
    view.willActivateWithUser({{SFAuthorizationPluginViewUserNameKey, "Alice Smith"}});
    EXPECT_EQ(view.username, "Alice Smith");
    const auto before = clock->now();
    view.buttonPressed(SFButtonTypeCancel);
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
    // Cancelling moves the deadline for reusing the last invocation to one second after the press.
    // The exact comparison relies on the test clock standing still between the two readings.
    EXPECT_EQ(plugin->lastInvokeExpirationTime, before + 1s);
    EXPECT_TRUE(logged("debug", "AuthMechanism: User cancelled. Reseting last invoke..."));

    engine.newEvaluation();
    view.buttonPressed(static_cast<SFButtonType>(7));
    // An unknown button decides nothing: the evaluation stays open and only the log tells of the
    // press.
    EXPECT_TRUE(engine.results.empty());
    EXPECT_TRUE(logged("error", "AuthView: Wrong button type SFButtonType(rawValue: 7)"));

    // The fake records a result even when it returns a failure, so the log line is what shows that
    // the status was looked at.
    engine.fail(FakeAuthorizationEngine::Call::setResult, -60008);
    view.buttonPressed(SFButtonTypeCancel);
    EXPECT_TRUE(logged("error", "AuthView: Cannot set Cancel result -60008"));
}

TEST_F(AuthViewTest, TheLayoutsAndAMissingClientPath) {
    // No request was set on the engine, so there is no client-path hint to find.
    AuthView view(engine.callbacks(), engine.engine(), collaborators());
    EXPECT_EQ(view.viewForType(SFViewTypeIdentityAndCredentials), view.identityAndPasswordView);
    EXPECT_EQ(view.viewType, ViewType::identityAndPasswordView);
    EXPECT_EQ(view.firstKeyView(), view.identityAndPasswordViewPasswordTextField);
    // The four are a label and a field each for name and password; the password-only layout has
    // one such pair.
    EXPECT_EQ(view.identityAndPasswordView->subviews.size(), 4u);
    EXPECT_EQ(view.passwordView->subviews.size(), 2u);
    view.willActivateWithUser({{SFAuthorizationPluginViewUserShortNameKey, "alice"}});
    EXPECT_TRUE(logged("error", "AuthView: Cannot get client path dags"));
    // A missing path is logged and left empty, and activation still runs to its end.
    EXPECT_EQ(view.pathToClienApp, "");
}

TEST_F(AuthViewTest, ARefusedContextValueDeniesAndSavesNothing) {
    auto& view = shownView();
    view.willActivateWithUser({{SFAuthorizationPluginViewUserShortNameKey, "alice"}});
    // The failure is tied to the password key, so the user name is accepted and only the second
    // value is refused. Half a set of credentials must end in a deny.
    engine.fail(FakeAuthorizationEngine::Call::setContextValue, -60001, "password");
    type(view, "alice", "alice-pw");
    view.buttonPressed(SFButtonTypeOK);
    EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultDeny});
    EXPECT_TRUE(logged("error", "AuthView: Cannot set second context -60001"));
    // Nothing may be kept for reuse when the engine did not take the credentials.
    EXPECT_EQ(plugin->previousPassword, "");
}

}  // namespace
}  // namespace qm::authplugin::testing
