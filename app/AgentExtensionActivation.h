#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/AppDelegateCollaborators.h"
#include "app/SystemExtensionInstallationReactions.h"
#include "app/SystemExtensionInstaller.h"

namespace qm::app {

class AppDelegate;

// The application's agent extension: the installer of the agent's system
// extension and the application's reactions to what it reports, as the
// application delegate asks for them.
class AgentExtensionActivation final : public AgentExtensionInstaller {
  public:
    // `terminate` ends the application with a status; `removalFailed` is
    // told when the extension's removal failed, `removed` when it succeeded.
    static std::shared_ptr<AgentExtensionActivation> create(
        std::weak_ptr<AppDelegate> application, std::function<void(int)> terminate,
        SystemExtensionInstaller::Collaborators collaborators = {}, std::function<void()> removalFailed = {},
        std::function<void()> removed = {});

    void install() override;
    void enableNetworkFilter() override;
    bool isInstalled() const override;
    void setAppCommunication(std::weak_ptr<AppCommunication> communication) override;

    // Removes the network filter and deactivates the extension, for the
    // uninstall command; the program ends on the installer's report.
    void uninstall() { installer_->uninstall(true); }
    // Gives up that removal once nobody waits for it any more: the extension
    // stays active and the program ends on the failure's report.
    void withdrawUninstall(const std::string& why) { installer_->withdrawUninstall(why); }

    const std::shared_ptr<SystemExtensionInstaller>& installer() const { return installer_; }

  private:
    AgentExtensionActivation(std::shared_ptr<SystemExtensionInstaller> installer,
                             std::shared_ptr<SystemExtensionInstallationReactions> reactions);

    const std::shared_ptr<SystemExtensionInstaller> installer_;
    const std::shared_ptr<SystemExtensionInstallationReactions> reactions_;
};

}  // namespace qm::app
