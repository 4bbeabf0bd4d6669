/*
 * Builds the pair that manages the agent's system extension, an installer and the reactions to its
 * reports, and forwards requests to the installer. create() wires them in order: the installer
 * first, then the reactions built on it, then the reactions as the installer's delegate, so
 * reports already have a receiver when a caller can first ask for an install. Those reports come
 * back through the reactions, which can start the communication or end the program.
 */
#include "app/AgentExtensionActivation.h"

#include <utility>

#include "app/AppDelegate.h"
#include "shared/base/InstalledPaths.h"

namespace qm::app {

std::shared_ptr<AgentExtensionActivation> AgentExtensionActivation::create(
    std::weak_ptr<AppDelegate> application, std::function<void(int)> terminate,
    SystemExtensionInstaller::Collaborators collaborators, std::function<void()> removalFailed,
    std::function<void()> removed) {
    auto installer =
        SystemExtensionInstaller::create(std::string(installed::agentIdentifier), std::move(collaborators));
    auto reactions = std::make_shared<SystemExtensionInstallationReactions>(
        installer,
        SystemExtensionInstallationReactions::Actions{[application] {
                                                          // The application is held weakly, so a report that
                                                          // comes after it is gone starts nothing.
                                                          if (const auto strong = application.lock())
                                                              strong->startCommunication();
                                                      },
                                                      [terminate = std::move(terminate)](int status) {
                                                          if (terminate) terminate(status);
                                                      },
                                                      std::move(removalFailed), std::move(removed)});
    installer->setInstallationDelegate(reactions);
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<AgentExtensionActivation>(
        new AgentExtensionActivation(std::move(installer), std::move(reactions)));
}

AgentExtensionActivation::AgentExtensionActivation(
    std::shared_ptr<SystemExtensionInstaller> installer,
    std::shared_ptr<SystemExtensionInstallationReactions> reactions)
    : installer_(std::move(installer)), reactions_(std::move(reactions)) {}

void AgentExtensionActivation::install() {
    installer_->install();
}

void AgentExtensionActivation::enableNetworkFilter() {
    installer_->enableNetworkFilter();
}

bool AgentExtensionActivation::isInstalled() const {
    // Asks the installer on each call and keeps no copy; any state other than installed gives
    // false.
    return installer_->state() == SystemExtensionState::installed;
}

void AgentExtensionActivation::setAppCommunication(std::weak_ptr<AppCommunication> communication) {
    installer_->setAppCommunication(std::move(communication));
}

}  // namespace qm::app
