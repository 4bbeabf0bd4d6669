#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/GroupKeyVerifier.h"
#include "app/SystemExtensionState.h"

namespace qm::app {

// The application's registration check: whether the agent's extension may be
// activated now, and what follows a key registered from the window.
class ComputerRegistration {
  public:
    struct Collaborators {
        std::shared_ptr<RegistrationSession> session;
        std::weak_ptr<GroupKeyVerifier> verifier;  // none: no key is looked for
        // none: a process runs from the agent's extension folder
        std::function<bool()> agentExtensionRunning;
        // The link's setComputerInfo; none without a link object.
        std::function<void(const std::string& computerId, const std::string& authKey)> sendComputerInfo;
        std::function<SystemExtensionState()> installerState;
        // Has the installer's install() run on the main thread.
        std::function<void()> installOnMainThread;
    };

    explicit ComputerRegistration(Collaborators collaborators);

    // Off the main thread. True when the activation may go ahead; false after
    // the group key window was queued on the main thread.
    bool verifyRegistration(bool uiRequestedByAgent);
    // Off the main thread, from the registration of a typed key.
    void groupKeyVerified(bool uiRequestedByAgent);

    static bool agentExtensionProcessRuns();

  private:
    void sendIdentity() const;

    const Collaborators collaborators_;
};

}  // namespace qm::app
