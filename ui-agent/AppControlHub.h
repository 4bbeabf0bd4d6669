#pragma once

#include <memory>

#include "ui-agent/AppDelegate.h"

namespace qm::uiagent {

class AppControlManager;

// The application delegate's view of the program's hub: the link and the
// update manager the hub owns, and the hub itself for the agent's commands.
class AppControlHub final : public AppDelegateHub {
  public:
    explicit AppControlHub(std::shared_ptr<AppControlManager> manager);

    void connectLink(std::function<void()> sent) override;
    void stopLink() override;
    void startUpdateManager() override;
    void stopUpdateManagerNow() override;
    void stopUpdateManager() override;
    void restartUpdateManager() override;
    std::shared_ptr<AppControlCommands> commands() override;

    const std::shared_ptr<AppControlManager>& manager() const { return manager_; }

  private:
    const std::shared_ptr<AppControlManager> manager_;
};

}  // namespace qm::uiagent
