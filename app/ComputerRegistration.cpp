/*
 * Decides whether an activation may go ahead, from the session's verified flag, a running agent
 * extension or the verifier's own attempt. A failed attempt queues the key window on the main
 * thread. A key typed there comes back later through groupKeyVerified, which starts the
 * installation if it is still needed.
 */
#include "app/ComputerRegistration.h"

#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LibProc.h"

namespace qm::app {

ComputerRegistration::ComputerRegistration(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

bool ComputerRegistration::agentExtensionProcessRuns() {
    return !LibProc::getPids(systemPath(installed::systemExtensionsFolder),
                             std::string(installed::agentIdentifier))
                .empty();
}

void ComputerRegistration::sendIdentity() const {
    if (!collaborators_.sendComputerInfo) return;
    const auto identity = collaborators_.session->computerRegisterInfo();
    collaborators_.sendComputerInfo(identity.computerId, identity.authKey);
}

bool ComputerRegistration::verifyRegistration(bool uiRequestedByAgent) {
    // A request from the agent skips these shortcuts, because returning early would leave out
    // sendIdentity below.
    if (!uiRequestedByAgent) {
        const auto running = collaborators_.agentExtensionRunning ? collaborators_.agentExtensionRunning
                                                                  : &agentExtensionProcessRuns;
        if (collaborators_.session->groupKeyVerified() || running()) return true;
    }
    // With no verifier set, or one already destroyed, the check is passed over and the result is
    // true.
    if (const auto verifier = collaborators_.verifier.lock()) {
        if (!verifier->verify()) {
            // The weak capture lets the verifier go away before the main queue gets here; then no
            // window is shown.
            DispatchQueue::main().async([weak = collaborators_.verifier, uiRequestedByAgent] {
                if (const auto strong = weak.lock()) strong->showGroupKeyWindow(uiRequestedByAgent);
            });
            return false;
        }
    }
    if (uiRequestedByAgent) sendIdentity();
    return true;
}

void ComputerRegistration::groupKeyVerified(bool uiRequestedByAgent) {
    if (collaborators_.installerState && collaborators_.installerState() != SystemExtensionState::installed &&
        collaborators_.installOnMainThread)
        collaborators_.installOnMainThread();
    if (uiRequestedByAgent) sendIdentity();
}

}  // namespace qm::app
