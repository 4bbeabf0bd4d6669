#pragma once

#include <memory>
#include <string>

#include "app/StopForUpdateRequest.h"
#include "app/SystemExtensionState.h"

namespace qm::app {

// The outcome of each system-extension request, told to the application.
class SystemExtensionInstallationDelegate {
  public:
    virtual ~SystemExtensionInstallationDelegate() = default;
    virtual void systemExtensionInstalled() = 0;
    virtual void systemExtensionUpdated() = 0;
    virtual void systemExtensionUninstalled() = 0;
    virtual void systemExtensionRebootRequired() = 0;
    virtual void systemExtensionFailed(SystemExtensionState state, const std::string& errorDescription) = 0;
};

// What the installer needs of the link with the agent: the question whether
// the agent stopped for an update. Every outcome completes the request.
class AgentUpdateStopping {
  public:
    virtual ~AgentUpdateStopping() = default;
    virtual void stopForUpdate(std::shared_ptr<StopForUpdateRequest> request) = 0;
};

}  // namespace qm::app
