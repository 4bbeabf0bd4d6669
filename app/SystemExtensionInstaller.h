#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/SystemExtensionInstallationDelegate.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/system-extensions/OSSystemExtensionManager.h"
#include "shared/foundation/ManagedAtomicValue.h"

namespace qm::app {

// Activates the agent's system extension, decides on the system's offer to
// replace it by the one in the application (an update, agreed with the
// running agent first), deactivates it for an uninstall, and keeps the
// content filter configuration through which the system starts the agent's
// network filter.
//
// Requests call back on the callback queue (the main queue in the program).
// The replacement decision blocks that queue while it waits for the agent,
// so the agent's answer must come on another thread.
class SystemExtensionInstaller final : public OSSystemExtensionRequestDelegate,
                                       public std::enable_shared_from_this<SystemExtensionInstaller> {
  public:
    static constexpr std::chrono::seconds stopForUpdateTimeout{20};

    struct Collaborators {
        std::shared_ptr<OSSystemExtensionManager> extensionManager;  // none: the shared manager
        std::shared_ptr<NEFilterManager> filterManager;              // none: the shared manager
        std::optional<DispatchQueue> callbackQueue;                  // none: the main queue
        // The application's bundle, whose executable names the filter; none:
        // the bundle of the running program.
        std::optional<std::string> mainBundlePath;
    };

    static std::shared_ptr<SystemExtensionInstaller> create(std::string bundleId,
                                                            Collaborators collaborators = {});

    const std::string& bundleId() const { return bundleId_; }
    SystemExtensionState state() const { return state_.wrappedValue(); }

    void setInstallationDelegate(std::weak_ptr<SystemExtensionInstallationDelegate> delegate);
    void setAppCommunication(std::weak_ptr<AgentUpdateStopping> communication);

    // On the callback queue.
    void install();
    // Removes the filter configuration, then asks for the deactivation; `done`
    // runs once the request is submitted or refused.
    void uninstall(bool fullUninstall, std::function<void()> done = {});
    // Gives up an uninstall whose deactivation has not completed: the
    // extension is asked to stay active, whatever the deactivation does
    // later, and the delegate hears that the removal failed, for `why`.
    // Nothing once the deactivation has reported. On the callback queue.
    void withdrawUninstall(const std::string& why);
    void enableNetworkFilter(std::function<void()> done = {});
    void removeNetworkFilter(std::function<void()> done = {});

    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const std::shared_ptr<OSSystemExtensionRequest>& request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) override;
    void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                    OSSystemExtensionRequestResult result) override;
    void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                 const NSError& error) override;

  private:
    SystemExtensionInstaller(std::string bundleId, Collaborators collaborators);

    // Takes the request slot; false (with the error line) when one is in flight.
    bool beginRequest();
    void submit(std::shared_ptr<OSSystemExtensionRequest> request);
    // Asks for the activation that keeps the extension active; with the
    // submission lock held.
    void keepActive();
    void reportUninstallFailed(const std::string& why);
    // Whether `request` is a deactivation withdrawn before it reported; its
    // one report clears the mark.
    bool takeWithdrawn(const std::shared_ptr<OSSystemExtensionRequest>& request);
    std::shared_ptr<SystemExtensionInstallationDelegate> delegate() const;
    std::optional<std::string> bundleExecutableName() const;

    const std::string bundleId_;
    const std::shared_ptr<OSSystemExtensionManager> extensionManager_;
    const std::shared_ptr<NEFilterManager> filterManager_;
    const DispatchQueue callbackQueue_;
    const std::string mainBundlePath_;
    ManagedAtomicValue<SystemExtensionState> state_{SystemExtensionState::notInstalled};

    mutable std::mutex mutex_;
    // The request in flight; `requestPending_` also covers an uninstall that
    // is still removing the filter before its request exists.
    std::shared_ptr<OSSystemExtensionRequest> currentRequest_;
    bool requestPending_ = false;
    // A deactivation given up before it reported: a late result of it means
    // the system ended the agent, and the activation asked for since then is
    // what starts it again, so the result is nobody's outcome.
    std::shared_ptr<OSSystemExtensionRequest> withdrawnRequest_;
    // Given up while the filter was still being removed: the deactivation is
    // never submitted.
    bool withdrawnBeforeSubmission_ = false;
    // An uninstall's deactivation and a withdrawal's activation reach the
    // system in the order they were decided, never the other way round.
    std::mutex submissionMutex_;
    std::weak_ptr<SystemExtensionInstallationDelegate> installationDelegate_;
    std::weak_ptr<AgentUpdateStopping> appCommunication_;
};

}  // namespace qm::app
