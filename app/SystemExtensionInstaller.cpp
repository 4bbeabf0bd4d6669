/*
 * Installs and removes the system extension through asynchronous requests, and switches the
 * network filter on and off. beginRequest claims the single request slot, submit fills it, and the
 * request callbacks empty it and tell the delegate the outcome, which they choose by state_. A
 * full uninstall takes the filter down first and then sends the deactivation; withdrawUninstall
 * can give it up before or after that point. mutex_ guards the slot and the weak partners and is
 * released before partners are called. submissionMutex_ keeps a withdrawal and a submission apart
 * and is taken before mutex_.
 */
#include "app/SystemExtensionInstaller.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "platform/dispatch/DispatchTime.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMPropertyList.h"

namespace qm::app {

namespace {

constexpr const char* prefix = "System Extension Installer: ";

// Three steps up from the executable: /Applications/Quillmark.app/Contents/MacOS/Quillmark gives
// /Applications/Quillmark.app. An unreadable link gives an empty path.
std::string runningBundlePath() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : executable.parent_path().parent_path().parent_path().string();
}

}  // namespace

// The object must be owned by a shared_ptr: submit uses weak_from_this, and uninstall and
// enableNetworkFilter use shared_from_this.
std::shared_ptr<SystemExtensionInstaller> SystemExtensionInstaller::create(std::string bundleId,
                                                                           Collaborators collaborators) {
    return std::shared_ptr<SystemExtensionInstaller>(
        new SystemExtensionInstaller(std::move(bundleId), std::move(collaborators)));
}

// A collaborator left empty falls back to the system's shared manager, the main queue or the
// running bundle.
SystemExtensionInstaller::SystemExtensionInstaller(std::string bundleId, Collaborators collaborators)
    : bundleId_(std::move(bundleId)),
      extensionManager_(collaborators.extensionManager ? std::move(collaborators.extensionManager)
                                                       : OSSystemExtensionManager::sharedManager()),
      filterManager_(collaborators.filterManager ? std::move(collaborators.filterManager)
                                                 : NEFilterManager::sharedManager()),
      callbackQueue_(collaborators.callbackQueue ? std::move(*collaborators.callbackQueue)
                                                 : DispatchQueue::main()),
      mainBundlePath_(collaborators.mainBundlePath ? std::move(*collaborators.mainBundlePath)
                                                   : runningBundlePath()) {}

void SystemExtensionInstaller::setInstallationDelegate(
    std::weak_ptr<SystemExtensionInstallationDelegate> delegate) {
    std::lock_guard lock(mutex_);
    installationDelegate_ = std::move(delegate);
}

void SystemExtensionInstaller::setAppCommunication(std::weak_ptr<AgentUpdateStopping> communication) {
    std::lock_guard lock(mutex_);
    appCommunication_ = std::move(communication);
}

// Returns a strong reference taken under the lock, so the caller can use the delegate after the
// lock is released and the delegate may call back into the installer. Null when it is unset or
// gone.
std::shared_ptr<SystemExtensionInstallationDelegate> SystemExtensionInstaller::delegate() const {
    std::lock_guard lock(mutex_);
    return installationDelegate_.lock();
}

// requestPending_ covers the time between the claim and submit, which for an uninstall lasts as
// long as the filter's removal. currentRequest_ must be tested too, since keepActive submits
// without making a claim.
bool SystemExtensionInstaller::beginRequest() {
    {
        std::lock_guard lock(mutex_);
        if (!currentRequest_ && !requestPending_) {
            requestPending_ = true;
            return true;
        }
    }
    // The uninstall shares this line, "install" included.
    Logger::shared()->error(std::string(prefix) + "Cannot install System Extension " + bundleId_ +
                            ", there is request already in progress");
    return false;
}

// The delegate and currentRequest_ are set before the request goes out, because its callbacks rely
// on both. mutex_ is free again by then, as those callbacks take it.
void SystemExtensionInstaller::submit(std::shared_ptr<OSSystemExtensionRequest> request) {
    request->setDelegate(weak_from_this());
    {
        std::lock_guard lock(mutex_);
        currentRequest_ = request;
    }
    extensionManager_->submitRequest(std::move(request));
}

void SystemExtensionInstaller::install() {
    if (!beginRequest()) return;
    Logger::shared()->info(std::string(prefix) + "Begin installing System Extension with bundle id " +
                           bundleId_);
    // Set before the submission, since the callbacks read the state to decide what the outcome
    // means.
    state_ = SystemExtensionState::installing;
    submit(OSSystemExtensionRequest::activationRequestForExtension(bundleId_, callbackQueue_));
}

// done runs on refusal, after the deactivation is submitted, or after a withdrawal has replaced
// it. It does not mean the extension is gone; that outcome goes to the delegate.
void SystemExtensionInstaller::uninstall(bool fullUninstall, std::function<void()> done) {
    if (!beginRequest()) {
        if (done) done();
        return;
    }
    Logger::shared()->info(std::string(prefix) + "Begin uninstalling System Extension " + bundleId_);
    // Set before the filter work starts, so a withdrawal during that work finds uninstalling and
    // can act. A recovery uninstall gets a state that withdrawUninstall ignores.
    state_ = fullUninstall ? SystemExtensionState::uninstalling : SystemExtensionState::recoverUninstalling;
    DispatchQueue::global().async([self = shared_from_this(), done = std::move(done)]() mutable {
        self->removeNetworkFilter([self, done = std::move(done)] {
            {
                // Held from the reading of the flag to the end of submit. Without it a withdrawal
                // could slip in between, see no current request, set a flag already read, and the
                // deactivation would still go out after the activation meant to undo it.
                const std::lock_guard submission(self->submissionMutex_);
                bool withdrawn = false;
                {
                    std::lock_guard lock(self->mutex_);
                    withdrawn = std::exchange(self->withdrawnBeforeSubmission_, false);
                }
                if (!withdrawn)
                    self->submit(OSSystemExtensionRequest::deactivationRequestForExtension(
                        self->bundleId_, self->callbackQueue_));
            }
            if (done) done();
        });
    });
}

// Gives up a full uninstall at whichever point it has reached. A submitted request moves to
// withdrawnRequest_, so that its late callback can be told apart; one still waiting for the filter
// gets a flag, which makes uninstall skip its submission. In any state but uninstalling, nothing
// happens.
void SystemExtensionInstaller::withdrawUninstall(const std::string& why) {
    if (state() != SystemExtensionState::uninstalling) return;
    {
        const std::lock_guard submission(submissionMutex_);
        {
            std::lock_guard lock(mutex_);
            if (currentRequest_)
                withdrawnRequest_ = std::exchange(currentRequest_, nullptr);
            else if (requestPending_)
                withdrawnBeforeSubmission_ = true;
            requestPending_ = false;
        }
        Logger::shared()->error(std::string(prefix) + "Withdrawing the deactivation of System Extension " +
                                bundleId_ + ": " + why);
        // Still under submissionMutex_, so the activation goes out after any deactivation already
        // sent.
        keepActive();
    }
    // Called with both locks released, because the delegate may show an alert and stay there until
    // it is answered.
    reportUninstallFailed(why);
}

void SystemExtensionInstaller::keepActive() {
    // Were the deactivation to complete after all, the system would end the
    // agent and leave the rest of the product installed without it: the
    // activation that follows it starts the agent again.
    Logger::shared()->info(std::string(prefix) + "Asking System Extension " + bundleId_ + " to stay active");
    // Goes around beginRequest: both callers have just emptied the slot and hold submissionMutex_.
    submit(OSSystemExtensionRequest::activationRequestForExtension(bundleId_, callbackQueue_));
}

// The state is settled first, so a second withdrawal finds nothing to do. The delegate is
// therefore given uninstalling explicitly, the value by which it picks its reaction.
void SystemExtensionInstaller::reportUninstallFailed(const std::string& why) {
    state_ = SystemExtensionState::installed;
    if (const auto delegate = this->delegate())
        delegate->systemExtensionFailed(SystemExtensionState::uninstalling, why);
}

// Matches by identity and only once. On true the callback must leave the slot alone, since it may
// now hold the activation sent by keepActive. The null test keeps an empty field from matching a
// null request.
bool SystemExtensionInstaller::takeWithdrawn(const std::shared_ptr<OSSystemExtensionRequest>& request) {
    std::lock_guard lock(mutex_);
    if (!withdrawnRequest_ || request != withdrawnRequest_) return false;
    withdrawnRequest_.reset();
    return true;
}

// No name when the property list cannot be read, lacks the key or holds something other than text
// there. The name serves only as the filter's description, so an exception is swallowed and the
// filter is enabled without one.
std::optional<std::string> SystemExtensionInstaller::bundleExecutableName() const {
    try {
        const auto info = readFromURL(mainBundlePath_ + "/Contents/Info.plist");
        if (!info) return std::nullopt;
        const auto found = info->find("CFBundleExecutable");
        if (found == info->end()) return std::nullopt;
        if (const auto* name = std::get_if<std::string>(&found->second.value)) return *name;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// done runs on success and on failure alike, and the caller is not told which. If the filter is
// already enabled, it runs before this call returns.
void SystemExtensionInstaller::enableNetworkFilter(std::function<void()> done) {
    const auto finish = [done] {
        if (done) done();
    };
    if (filterManager_->isEnabled()) {
        Logger::shared()->info(std::string(prefix) + "Network Extension is already enabled.");
        finish();
        return;
    }
    const std::string failure = std::string(prefix) + "Cannot load Network Extension configuration. ";
    filterManager_->loadFromPreferences(
        [self = shared_from_this(), failure, finish](const std::optional<NSError>& loadError) {
            if (loadError) {
                Logger::shared()->debug(failure + loadError->localizedDescription);
                finish();
                return;
            }
            const auto& manager = self->filterManager_;
            // The preferences are loaded first, so a provider configuration already stored is
            // kept; the default, sockets without packets, goes in only where there is none.
            if (!manager->providerConfiguration()) {
                manager->setProviderConfiguration(
                    NEFilterProviderConfiguration{.filterSockets = true, .filterPackets = false});
                if (const auto executable = self->bundleExecutableName())
                    manager->setLocalizedDescription(*executable);
            }
            manager->setEnabled(true);
            // The save's failure reads "load", as the load's does.
            manager->saveToPreferences([failure, finish](const std::optional<NSError>& saveError) {
                if (saveError) Logger::shared()->debug(failure + saveError->localizedDescription);
                finish();
            });
        });
}

// Load, disable and save, then remove, each step started from the one before. The first failure is
// logged and ends the chain but still runs done, so an uninstall goes on to the deactivation even
// when the filter could not be removed.
void SystemExtensionInstaller::removeNetworkFilter(std::function<void()> done) {
    Logger::shared()->error(std::string(prefix) + "Uninstalling Network Extension.");
    const std::string failure = std::string(prefix) + "Failed to uninstall Network Extension. ";
    const auto manager = filterManager_;
    auto fail = [failure, done](const NSError& error) {
        Logger::shared()->debug(failure + error.localizedDescription);
        if (done) done();
    };
    manager->loadFromPreferences([manager, fail, done](const std::optional<NSError>& loadError) {
        if (loadError) return fail(*loadError);
        manager->setEnabled(false);
        manager->saveToPreferences([manager, fail, done](const std::optional<NSError>& saveError) {
            if (saveError) return fail(*saveError);
            manager->removeFromPreferences([fail, done](const std::optional<NSError>& removeError) {
                if (removeError) return fail(*removeError);
                if (done) done();
            });
        });
    });
}

// The answer is the return value, so this call blocks until the agent replies or
// stopForUpdateTimeout has passed. Both version texts must match for the replacement to count as
// equal: 2.1 with build 21 against 2.1 with build 22 goes on to stop the agent.
OSSystemExtensionReplacementAction SystemExtensionInstaller::actionForReplacingExtension(
    const std::shared_ptr<OSSystemExtensionRequest>&, const OSSystemExtensionProperties& existing,
    const OSSystemExtensionProperties& replacement) {
    std::shared_ptr<AgentUpdateStopping> communication;
    {
        std::lock_guard lock(mutex_);
        currentRequest_.reset();
        requestPending_ = false;
        communication = appCommunication_.lock();
    }
    // The existing extension remains in place on every cancel below, so installed holds unless the
    // replacement goes ahead.
    state_ = SystemExtensionState::installed;
    const auto logger = Logger::shared();
    // Equality only: a downgrade is offered and handled like an upgrade.
    if (existing.bundleVersion == replacement.bundleVersion &&
        existing.bundleShortVersion == replacement.bundleShortVersion) {
        logger->debug(std::string(prefix) +
                      "Got System Extension upgrade request, versions are equal - cancel request");
        return OSSystemExtensionReplacementAction::cancel;
    }
    if (!communication) {
        logger->error(std::string(prefix) +
                      "Failed to stop Quillmark Agent to update. App communication is nil. Canceling...");
        return OSSystemExtensionReplacementAction::cancel;
    }
    logger->info(std::string(prefix) + "Got System Extension upgrade request. Stopping Agent for update...");
    const auto request = std::make_shared<StopForUpdateRequest>();
    // Fixed before the question is sent, so time spent inside stopForUpdate counts against the
    // limit.
    const DispatchTime deadline = DispatchTime::now() + stopForUpdateTimeout;
    communication->stopForUpdate(request);
    const auto stopped = request->wait(deadline);
    // No value means the time ran out, and the wait has then closed the request to a late answer.
    // A value of false, handled at the end, means the agent replied that it did not stop.
    if (!stopped) {
        logger->error(std::string(prefix) + "Request to Quillmark Agent to stop has timed out. Canceling...");
        return OSSystemExtensionReplacementAction::cancel;
    }
    if (*stopped) {
        logger->info(std::string(prefix) + "Got System Extension upgrade request, replacing...");
        // From here a finish is reported as an update, and a failure makes the delegate start its
        // recovery.
        state_ = SystemExtensionState::updating;
        return OSSystemExtensionReplacementAction::replace;
    }
    logger->error(std::string(prefix) + "Failed to stop Quillmark Agent to update. Canceling...");
    return OSSystemExtensionReplacementAction::cancel;
}

// Only logs. A request that is not the current one, such as a withdrawn deactivation, gets the
// error line, and no state changes.
void SystemExtensionInstaller::requestNeedsUserApproval(
    const std::shared_ptr<OSSystemExtensionRequest>& request) {
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = request == currentRequest_;
    }
    const std::string& identifier = request->identifier();
    if (current)
        Logger::shared()->info(std::string(prefix) + "System Extension " + identifier +
                               " activation waits for approval: " + identifier);
    else
        Logger::shared()->error(std::string(prefix) + "System Extension " + identifier +
                                " unexpected request activation");
}

void SystemExtensionInstaller::requestDidFinishWithResult(
    const std::shared_ptr<OSSystemExtensionRequest>& request, OSSystemExtensionRequestResult result) {
    Logger::shared()->info(std::string(prefix) + "System Extension " + request->identifier() +
                           " activation result: " + std::to_string(static_cast<int>(result)));
    // Must come before the slot is emptied: after a withdrawal the slot belongs to the activation,
    // whose own callback is still to come.
    if (takeWithdrawn(request)) {
        Logger::shared()->error(
            std::string(prefix) + "System Extension " + request->identifier() +
            " deactivation finished after it was withdrawn; its activation was asked for");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        currentRequest_.reset();
        requestPending_ = false;
    }
    const auto delegate = this->delegate();
    if (state() == SystemExtensionState::uninstalling) {
        // Removed at the next restart is not removed: the agent runs on
        // until then, and the uninstaller gives up waiting for it. Left
        // pending, the restart would remove the agent alone.
        if (result != OSSystemExtensionRequestResult::completed) {
            {
                const std::lock_guard submission(submissionMutex_);
                keepActive();
            }
            reportUninstallFailed("The extension is removed only once the computer restarts");
            return;
        }
        if (delegate) delegate->systemExtensionUninstalled();
        state_ = SystemExtensionState::notInstalled;
        return;
    }
    if (delegate) {
        if (result == OSSystemExtensionRequestResult::completed) {
            // Tells an update from an install by the state that actionForReplacingExtension left
            // behind. A result other than the two tested here reaches no delegate method.
            if (state() == SystemExtensionState::updating)
                delegate->systemExtensionUpdated();
            else
                delegate->systemExtensionInstalled();
        } else if (result == OSSystemExtensionRequestResult::willCompleteAfterReboot) {
            delegate->systemExtensionRebootRequired();
        }
    }
    state_ = SystemExtensionState::installed;
}

void SystemExtensionInstaller::requestDidFailWithError(
    const std::shared_ptr<OSSystemExtensionRequest>& request, const NSError& error) {
    Logger::shared()->debug(std::string(prefix) + "System Extension " + request->identifier() +
                            " activation error: " + error.localizedDescription);
    // The delegate already heard of this uninstall's failure from withdrawUninstall, so a late
    // error must not be reported twice or change the state.
    if (takeWithdrawn(request)) return;
    {
        std::lock_guard lock(mutex_);
        currentRequest_.reset();
        requestPending_ = false;
    }
    // Settled before the delegate's alert, which serves the queue while it
    // waits for the person: a withdrawal due meanwhile finds nothing to give up.
    const auto failedState = state();
    state_ = SystemExtensionState::notInstalled;
    if (const auto delegate = this->delegate())
        delegate->systemExtensionFailed(failedState, error.localizedDescription);
}

}  // namespace qm::app
