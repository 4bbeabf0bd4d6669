/*
 * Builds the two views of the authorization dialog, proposes a user name and turns the pressed
 * button into the engine's result. viewForType() records which view is in use, and the later
 * methods pick their fields by it. willActivateWithUser() sets the user name and, if none was
 * supplied, the list of administrators; buttonPressed() relies on both. An accepted name and
 * password go to the engine as context values before the result is set.
 */
#include "auth-plugins/plugin/AuthView.h"

#include <algorithm>
#include <exception>

#include "auth-plugins/plugin/AuthMechanism.h"
#include "shared/base/Logger.h"
#include "shared/base/UserInfoHelper.h"
#include "shared/foundation/QMUTF8.h"

namespace qm::authplugin {

namespace {

std::string buttonText(SFButtonType type) {
    return "SFButtonType(rawValue: " + std::to_string(static_cast<int>(type)) + ")";
}

std::string arrayText(const std::vector<std::string>& names) {
    std::string text = "[";
    // Two names give ["a", "b"], an empty list gives [].
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

std::shared_ptr<NSTextField> control(NSControl::Kind kind, std::string text = {}) {
    return std::make_shared<NSTextField>(kind, std::move(text));
}

}  // namespace

AuthView::AuthView(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engineRef,
                   AuthPluginCollaborators collaborators)
    : SFAuthorizationPluginView(callbacks, engineRef), collaborators_(std::move(collaborators)) {
    using Kind = NSControl::Kind;
    passwordViewPasswordLabel = control(Kind::label, "Password:");
    passwordViewPasswordTextField = control(Kind::secureTextField);
    // This view has no field for the name, so buttonPressed() takes it from username instead.
    passwordView = std::make_shared<NSView>();
    passwordView->subviews = {passwordViewPasswordLabel, passwordViewPasswordTextField};

    identityAndPasswordViewUsernameLabel = control(Kind::label, "User Name:");
    identityAndPasswordViewUsernameTextField = control(Kind::textField);
    identityAndPasswordViewPasswordLabel = control(Kind::label, "Password:");
    identityAndPasswordViewPasswordTextField = control(Kind::secureTextField);
    identityAndPasswordView = std::make_shared<NSView>();
    identityAndPasswordView->subviews = {
        identityAndPasswordViewUsernameLabel, identityAndPasswordViewUsernameTextField,
        identityAndPasswordViewPasswordLabel, identityAndPasswordViewPasswordTextField};
}

std::shared_ptr<NSView> AuthView::viewForType(SFViewType type) {
    if (type == SFViewTypeCredentials) {
        viewType = ViewType::passwordView;
        return passwordView;
    }
    // Any type other than credentials gets the view with both fields.
    viewType = ViewType::identityAndPasswordView;
    return identityAndPasswordView;
}

// The password field in either view, even where a user name field comes before it.
// firstResponder() and lastKeyView() return the same one.
std::shared_ptr<NSControl> AuthView::firstKeyView() {
    return viewType == ViewType::identityAndPasswordView ? identityAndPasswordViewPasswordTextField
                                                         : passwordViewPasswordTextField;
}

std::shared_ptr<NSControl> AuthView::firstResponder() {
    return firstKeyView();
}

std::shared_ptr<NSControl> AuthView::lastKeyView() {
    return firstKeyView();
}

void AuthView::willActivateWithUser(const SFUserInformation& userInformation) {
    std::optional<std::string> supplied;
    // The short name is looked up first, and the first key found wins.
    for (const char* key :
         {SFAuthorizationPluginViewUserShortNameKey, SFAuthorizationPluginViewUserNameKey}) {
        if (const auto found = userInformation.find(key); found != userInformation.end()) {
            supplied = found->second;
            break;
        }
    }
    // With a supplied name the administrators are not looked up, so adminUsernames stays as it
    // was.
    if (supplied) {
        username = *supplied;
        identityAndPasswordViewUsernameTextField->stringValue = username;
    } else {
        try {
            auto names = collaborators_.getAdminUsernames ? collaborators_.getAdminUsernames(true)
                                                          : std::vector<std::string>{};
            // Reached only if the lookup did not throw; after a failure the earlier list and user
            // name remain.
            adminUsernames = std::move(names);
            pluginLog()->debug("AuthView: Got admin usernames list " + arrayText(adminUsernames));
            for (const auto& name : adminUsernames) {
                // Proposes the first name that is not on the excluded list. If every name is on
                // it, username keeps its value.
                if (std::find(std::begin(kNamesNeverProposed), std::end(kNamesNeverProposed), name) !=
                    std::end(kNamesNeverProposed))
                    continue;
                username = name;
                identityAndPasswordViewUsernameTextField->stringValue = username;
                break;
            }
        } catch (const UserInfoError& error) {
            pluginLog()->error(std::string("AuthView: Error getting username. ") + error.what());
        } catch (const std::exception& error) {
            pluginLog()->error(std::string("AuthView: Unknown error. ") + error.what());
        }
    }

    const AuthorizationValue* value = nullptr;
    const OSStatus status = callbacks()->GetHintValue(engineRef(), "client-path", &value);
    if (status != 0)
        pluginLog()->error("AuthView: Cannot get hint value for key client-path. Result " +
                           std::to_string(status));
    // Without a path the method ends here, but the user name chosen above stays in place.
    if (status != 0 || !value || !value->data) {
        pluginLog()->error("AuthView: Cannot get client path dags");
        return;
    }
    pathToClienApp = utf8Repaired(std::string_view(static_cast<const char*>(value->data), value->length));
    pluginLog()->debug("AuthView: Will activate for " + username + ", client path " + pathToClienApp);
}

OSStatus AuthView::setContext(const char* key, const std::string& value) {
    std::string bytes = value;
    const AuthorizationValue authValue{bytes.size(), bytes.data()};
    return callbacks()->SetContextValue(engineRef(), key, kAuthorizationContextFlagExtractable, &authValue);
}

// Any status but 0 becomes a deny; the status itself is not passed on to the engine.
void AuthView::setOKResult(OSStatus status) {
    const OSStatus result = callbacks()->SetResult(
        engineRef(), status == 0 ? kAuthorizationResultAllow : kAuthorizationResultDeny);
    if (result != 0) pluginLog()->error("AuthView: Cannot set OK result " + std::to_string(result));
}

void AuthView::buttonPressed(SFButtonType inButtonType) {
    pluginLog()->debug("AuthView: Button " + buttonText(inButtonType) + " pressed...");
    const std::string name = viewType == ViewType::identityAndPasswordView
                                 ? identityAndPasswordViewUsernameTextField->stringValue
                                 : username;
    const auto passwordField = viewType == ViewType::identityAndPasswordView
                                   ? identityAndPasswordViewPasswordTextField
                                   : passwordViewPasswordTextField;
    // Copied before both fields are cleared, because the checks below still need it.
    std::string password = passwordField->stringValue;
    // The typed password stays in no field once the button is handled.
    identityAndPasswordViewPasswordTextField->stringValue.clear();
    passwordViewPasswordTextField->stringValue.clear();

    if (inButtonType == SFButtonTypeOK) {
        // Wrapped in a lambda so that every early return still ends in the one setOKResult() call:
        // a refusal must reach the engine as a deny.
        const auto ok = [&]() -> OSStatus {
            // An empty list, as after a supplied name, skips this test and leaves the decision to
            // isAdmin() below.
            if (!adminUsernames.empty() &&
                std::find(adminUsernames.begin(), adminUsernames.end(), name) == adminUsernames.end())
                return errAuthorizationInternal;
            // Only an administrator's own valid password may allow: the
            // dialog decides who becomes administrator. A directory that
            // cannot answer refuses.
            try {
                // Asked before the password is checked, so a name that is no administrator's never
                // gets to verifyCredentials(). A missing function refuses as well.
                if (!collaborators_.isAdmin || !collaborators_.isAdmin(name)) return errAuthorizationInternal;
                if (!collaborators_.verifyCredentials || !collaborators_.verifyCredentials(name, password))
                    return errAuthorizationInternal;
            } catch (const std::exception&) {
                return errAuthorizationInternal;
            }
            // Both are tested before either is written, so an ill-formed password does not leave a
            // user name behind in the context.
            if (!isValidUTF8(name) || !isValidUTF8(password)) return errAuthorizationInternal;
            if (const OSStatus status = setContext("username", name); status != 0) {
                pluginLog()->error("AuthView: Cannot set first context " + std::to_string(status));
                return status;
            }
            if (const OSStatus status = setContext("password", password); status != 0) {
                pluginLog()->error("AuthView: Cannot set second context " + std::to_string(status));
                return status;
            }
            // Done only once the engine has taken both values. The mechanism is held weakly and
            // may be gone, in which case the result is still allow.
            if (const auto mechanism = authMechanism.lock())
                mechanism->savePreviousCredentials(name, password);
            return 0;
        }();
        setOKResult(ok);
    } else if (inButtonType == SFButtonTypeCancel) {
        const OSStatus status = callbacks()->SetResult(engineRef(), kAuthorizationResultUserCanceled);
        if (status != 0) pluginLog()->error("AuthView: Cannot set Cancel result " + std::to_string(status));
    } else {
        // No result is set for another button, though the steps below still run.
        pluginLog()->error("AuthView: Wrong button type " + buttonText(inButtonType));
    }
    std::fill(password.begin(), password.end(), '\0');
    // Called after every button, OK included. For OK and Cancel the engine has been given its
    // result by then.
    if (const auto mechanism = authMechanism.lock()) mechanism->userCancelled();
}

}  // namespace qm::authplugin
