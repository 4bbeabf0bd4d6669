#pragma once

#include <atomic>
#include <memory>

#include "app/AppDelegate.h"
#include "app/AppDelegateCollaborators.h"

namespace qm::app {

// Until the program activates the agent's extension itself, an activation
// asked for is taken as done at once (the agent's extension is put in place
// by the installation here) and the link is started as after a completed
// activation; the network filter needs nothing.
class ExtensionInstallerStandIn : public AgentExtensionInstaller {
  public:
    explicit ExtensionInstallerStandIn(std::weak_ptr<AppDelegate> delegate)
        : delegate_(std::move(delegate)) {}

    void install() override;
    void enableNetworkFilter() override {}
    bool isInstalled() const override { return installed_.load(); }
    void setAppCommunication(std::weak_ptr<AppCommunication>) override {}

  private:
    std::weak_ptr<AppDelegate> delegate_;
    std::atomic<bool> installed_{false};
};

}  // namespace qm::app
