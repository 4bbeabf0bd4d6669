#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth-plugins/plugin/AuthPlugin.h"

namespace qm::authplugin {

class AuthMechanism;

enum class ViewType : std::uint8_t { passwordView = 0, identityAndPasswordView = 1 };

// The plug-in's password view in the host's dialog: a password field alone,
// or a user name and a password. On OK the typed credentials go to the
// engine with allow, but only those of an administrator; on Cancel the
// evaluation ends user canceled.
class AuthView : public SFAuthorizationPluginView {
  public:
    // Names never proposed: the product's own account, then root's.
    static constexpr const char* kNamesNeverProposed[] = {"Quillmark", "Quillmark Admin", "root",
                                                          "System Administrator"};

    AuthView(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engineRef,
             AuthPluginCollaborators collaborators);

    std::shared_ptr<NSView> viewForType(SFViewType type) override;
    std::shared_ptr<NSControl> firstKeyView() override;
    std::shared_ptr<NSControl> firstResponder() override;
    std::shared_ptr<NSControl> lastKeyView() override;
    void willActivateWithUser(const SFUserInformation& userInformation) override;
    void buttonPressed(SFButtonType inButtonType) override;

    ViewType viewType = ViewType::identityAndPasswordView;
    std::string username;
    std::string pathToClienApp;
    std::vector<std::string> adminUsernames;
    std::weak_ptr<AuthMechanism> authMechanism;

    std::shared_ptr<NSTextField> passwordViewPasswordLabel;
    std::shared_ptr<NSTextField> passwordViewPasswordTextField;
    std::shared_ptr<NSTextField> identityAndPasswordViewPasswordLabel;
    std::shared_ptr<NSTextField> identityAndPasswordViewUsernameLabel;
    std::shared_ptr<NSTextField> identityAndPasswordViewPasswordTextField;
    std::shared_ptr<NSTextField> identityAndPasswordViewUsernameTextField;
    std::shared_ptr<NSView> identityAndPasswordView;
    std::shared_ptr<NSView> passwordView;

  private:
    void setOKResult(OSStatus status);
    OSStatus setContext(const char* key, const std::string& value);

    const AuthPluginCollaborators collaborators_;
};

}  // namespace qm::authplugin
