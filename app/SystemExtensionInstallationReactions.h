#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/SystemExtensionInstallationDelegate.h"
#include "app/SystemExtensionInstaller.h"

namespace qm::app {

// The application's answers to the installer's outcomes: log lines, alerts,
// the restart of the link once the agent runs, the recovery after a failed
// update and the end of the application after an uninstall, with status 0
// once the extension is removed and 1 once its removal failed. The calls come
// on the installer's callback queue (the main thread), where alerts are shown.
class SystemExtensionInstallationReactions final : public SystemExtensionInstallationDelegate {
  public:
    static constexpr std::chrono::seconds terminationDelay{2};

    struct Actions {
        std::function<void()> startCommunication;  // runs in a task of its own
        std::function<void(int)> terminate;        // ends the application with a status
        // The extension's removal failed: whoever stopped the agent for it
        // hears so before the person reads why.
        std::function<void()> removalFailed;
        // The extension is removed: what the application keeps of its own
        // goes now, once the removal is certain, never before.
        std::function<void()> removed;
    };

    SystemExtensionInstallationReactions(std::weak_ptr<SystemExtensionInstaller> installer, Actions actions);

    void systemExtensionInstalled() override;
    void systemExtensionUpdated() override;
    void systemExtensionUninstalled() override;
    void systemExtensionRebootRequired() override;
    void systemExtensionFailed(SystemExtensionState state, const std::string& errorDescription) override;

  private:
    void startCommunicationInTask() const;

    const std::weak_ptr<SystemExtensionInstaller> installer_;
    const Actions actions_;
};

}  // namespace qm::app
