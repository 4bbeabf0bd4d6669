/*
 * Turns the installer's outcomes into what the application does next: start the link with the
 * agent, show an alert, try a recovery or end the process. An empty action is skipped, so a caller
 * may supply just those it needs. Work that must not run inside the installer's call goes to a
 * dispatch queue; alerts and the end after a failed removal run within the call itself.
 */
#include "app/SystemExtensionInstallationReactions.h"

#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTime.h"
#include "shared/base/Logger.h"
#include "shared/ui/AlertDialogs.h"

namespace qm::app {

SystemExtensionInstallationReactions::SystemExtensionInstallationReactions(
    std::weak_ptr<SystemExtensionInstaller> installer, Actions actions)
    : installer_(std::move(installer)), actions_(std::move(actions)) {}

// The queue gets its own copy of the function, so the task does not depend on this object still
// being alive.
void SystemExtensionInstallationReactions::startCommunicationInTask() const {
    if (actions_.startCommunication) DispatchQueue::global().async(actions_.startCommunication);
}

void SystemExtensionInstallationReactions::systemExtensionInstalled() {
    Logger::shared()->info("Application: Quillmark Agent installed successfully.");
    startCommunicationInTask();
}

void SystemExtensionInstallationReactions::systemExtensionUpdated() {
    Logger::shared()->info("Application: Quillmark Agent updated successfully.");
    startCommunicationInTask();
}

// The cleanup in removed finishes before the termination is scheduled, so the two-second delay
// starts after it. The delayed block holds a copy of terminate and not this object, which may be
// gone by then.
void SystemExtensionInstallationReactions::systemExtensionUninstalled() {
    if (actions_.removed) actions_.removed();
    if (actions_.terminate)
        DispatchQueue::global().asyncAfter(DispatchTime::now() + terminationDelay,
                                           [terminate = actions_.terminate] { terminate(0); });
    // Said once the termination is on the clock, so that whoever reads it may move the clock on.
    Logger::shared()->info("Application: Quillmark Agent uninstalled.");
}

void SystemExtensionInstallationReactions::systemExtensionRebootRequired() {
    Logger::shared()->info("Application: Quillmark Agent reboot required.");
    AlertDialogs::show("Reboot required", "Reboot required to complete installing Quillmark Agent",
                       AlertStyle::informational);
}

// The state passed in is the one in which the request failed, and it picks the reaction; the
// installer's own state has already moved on by the time of this call.
void SystemExtensionInstallationReactions::systemExtensionFailed(SystemExtensionState state,
                                                                 const std::string& errorDescription) {
    const auto logger = Logger::shared();
    switch (state) {
        case SystemExtensionState::recoverUninstalling:
            logger->error("Application: System Extension recover uninstallation failed. " + errorDescription +
                          ". Possible reboot required.");
            AlertDialogs::show("Reboot required", "Reboot required to complete updating Quillmark Agent",
                               AlertStyle::informational);
            return;
        case SystemExtensionState::uninstalling:
            logger->error("Application: System Extension uninstallation failed. " + errorDescription);
            if (actions_.removalFailed) actions_.removalFailed();
            AlertDialogs::show("Error uninstalling Quillmark Agent", "Error: " + errorDescription,
                               AlertStyle::critical);
            // Only the uninstall command removes the extension, and whoever
            // ran it waits for its end: once the person has read why, it ends.
            if (actions_.terminate) actions_.terminate(1);
            return;
        case SystemExtensionState::updating:
            logger->error("Application: System extension upgrade failed. " + errorDescription);
            // Queued behind this call, so the installer has settled its own
            // state before the recovery sets the next one.
            DispatchQueue::main().async([installer = installer_] {
                if (const auto strong = installer.lock()) strong->uninstall(false);
            });
            return;
        // Besides a failed install this takes a failure that comes in state installed, which the
        // installer sets when it cancels a replacement.
        default:
            AlertDialogs::show("Error installing Quillmark Agent", "Error: " + errorDescription,
                               AlertStyle::critical);
            return;
    }
}

}  // namespace qm::app
