// The recurring updates of policies and configurations. Each runs its
// download in a task of its own; an update that owns a refresh timer holds
// it stopped meanwhile, so the timer never fires into a running update and
// its interval runs from the end of one update to the next firing.

#include <charconv>

#include "agent/application-control/PolicyManager.h"
#include "agent/application-control/RunningProcessesKiller.h"
#include "agent/core/AgentCommunication.h"
#include "agent/core/BaselineScannerCommunication.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/elevation/UserConfigurationManager.h"
#include "agent/network-control/NetworkControlManager.h"
#include "agent/network-control/NetworkPolicyHandler.h"
#include "agent/storage-control/StoragePolicyHandler.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/sync/NetworkPolicyDownloader.h"
#include "agent/sync/StoragePolicyDownloader.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/elevation/ElevationConfigurationManager.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"

namespace qm {

namespace {

// A delay as the retry lines print it: 15.0, 25.0, 12.5.
std::string delayText(double seconds) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

constexpr double kMaxRetryDelay = 900.0;
constexpr double kRetryDelayStep = 10.0;

void clearNetworkEventCaches() {
    NetworkControlManager::shared()->networkEventsCacheManager().clearAll();
}

using PolicyKind = SessionStorage::PolicyKind;

// The update towards an announced version ended. The set's writes are still
// queued on its store: the version goes behind them on the same queue, so
// it is stored only once they are on disk, and a kill before that has the
// set downloaded again at the next run.
template <class Storage>
void endAnnouncedUpdate(const std::shared_ptr<SessionStorage>& session, PolicyKind kind,
                        std::optional<int64_t> version, bool saved, const std::shared_ptr<Storage>& storage) {
    if (!version) return;
    if (saved && storage) {
        storage->persistentContainerQueue()->addOperation(
            [session, kind, version = *version] { session->endPolicyUpdate(kind, version, true); });
        return;
    }
    session->endPolicyUpdate(kind, *version, saved);
}

}  // namespace

void Application::runTimedUpdate(UpdateTimer timer, std::function<void(Application&)> work) {
    // A stop is final: a retry falling due or a check-in answer still being
    // handled afterwards must not bring downloads and timers back.
    const auto stopped = applicationStatus_.forceStop;
    if (stopped->load()) return;
    const auto timers = applicationTimers_;
    const auto log = collaborators_.log;
    // The timers belong to the main run loop: they stop and start there, so
    // the restart queued at the end of the task always follows this stop.
    DispatchQueue::main().async([timers, log, timer] {
        switch (timer) {
            case UpdateTimer::applicationFilesAndVersions:
                log(OSLogType::debug,
                    "Application Timers: Stopping Application Files and Version update timer");
                timers->applicationFilesAndVersionsUpdateTimer().stop();
                break;
            case UpdateTimer::serviceTags:
                log(OSLogType::debug, "Application Timers: Stopping Service Tags update timer");
                timers->serviceTagsUpdateTimer().stop();
                break;
            case UpdateTimer::configurations:
                log(OSLogType::debug, "Application Timers: Stopping Configurations update timer");
                timers->configurationsUpdateTimer().stop();
                break;
            case UpdateTimer::elevationConfiguration:
                log(OSLogType::debug, "Application Timers: Stopping Elevation Configuration update timer");
                timers->elevationConfigurationUpdateTimer().stop();
                break;
        }
    });
    DispatchQueue::global().async(
        [self = shared_from_this(), timers, timer, stopped, work = std::move(work)] {
            work(*self);
            DispatchQueue::main().async([timers, timer, stopped] {
                // The stop's body runs on this queue too: an update that ends
                // after it leaves its timer stopped.
                if (stopped->load()) return;
                switch (timer) {
                    case UpdateTimer::applicationFilesAndVersions:
                        timers->startApplicationFilesAndVersionsUpdateTimer();
                        break;
                    case UpdateTimer::serviceTags:
                        timers->startServiceTagsUpdateTimer();
                        break;
                    case UpdateTimer::configurations:
                        timers->startConfigurationsUpdateTimer();
                        break;
                    case UpdateTimer::elevationConfiguration:
                        timers->startElevationConfigurationUpdateTimer();
                        break;
                }
            });
        });
}

void Application::applyPolicyChange(bool killProcesses, const std::string& line) {
    // No decision cached under the old policies may survive them.
    if (const auto client = endpointSecurityEventsClient())
        client->clearCache({EventsMonitorProduct::applicationControl, EventsMonitorProduct::pinfolding});
    clearNetworkEventCaches();
    // Confinement answers are cached per decision, and a decision keeps its
    // identity when the network rules it carries change.
    policyManager_->networkPolicyHandler().networkPolicyInternalStorage()->removeAllDecisions();
    // Sudo elevation is judged by the application policies.
    elevationControlManager_->updateAuthComponents();
    if (killProcesses) runningProcessesKiller_->killRunningProcesses();
    collaborators_.log(OSLogType::info, line);
    if (baselineScanActive()) communication_->baselineScannerCommunication->applicationPolicyUpdated();
    communication_->uiAgentCommunication->applicationPolicyUpdateFinished();
}

bool Application::retryPolicyUpdate(double retryDelay, const std::string& restartLine,
                                    const std::string& giveUpLine,
                                    std::function<void(Application&, double)> again) {
    const auto& log = collaborators_.log;
    if (retryDelay >= kMaxRetryDelay) {
        log(OSLogType::error, giveUpLine);
        return false;
    }
    const auto deadline = DispatchTime::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::duration<double>(retryDelay));
    // A pending retry does not keep a stopped agent alive.
    DispatchQueue::global().asyncAfter(deadline, [weakSelf = weak_from_this(), again = std::move(again),
                                                  next = retryDelay + kRetryDelayStep] {
        if (const auto self = weakSelf.lock()) again(*self, next);
    });
    // Said once the retry is on the clock, so that whoever reads it may move the clock on.
    log(OSLogType::error, restartLine + delayText(retryDelay) + "...");
    return true;
}

void Application::updateApplicationPolicies(bool fullUpdate, double retryDelay,
                                            std::optional<int64_t> version) {
    runTimedUpdate(
        UpdateTimer::applicationFilesAndVersions, [fullUpdate, retryDelay, version](Application& self) {
            const auto result = fullUpdate ? self.policyManager_->updateAllApplicationPolicies()
                                           : self.policyManager_->updateApplicationPolicies();
            const auto end = [&self, version](bool saved) {
                endAnnouncedUpdate(self.collaborators_.session, PolicyKind::application, version, saved,
                                   self.policyDatabase_->applicationFilesStorage());
            };
            switch (result) {
                case PolicyUpdateResult::succeed:
                    end(true);
                    self.applyPolicyChange(true, "Agent: Application policies finished updating.");
                    break;
                case PolicyUpdateResult::failed:
                    if (!self.retryPolicyUpdate(
                            retryDelay, "Agent: Failed to update application policies. Restarting in ",
                            "Agent: Failed to update application policies. Max timeout reached.",
                            [fullUpdate, version](Application& again, double delay) {
                                again.updateApplicationPolicies(fullUpdate, delay, version);
                            }))
                        end(false);
                    break;
                case PolicyUpdateResult::alreadyRunning:
                case PolicyUpdateResult::canceled:
                    end(false);
                    break;
            }
        });
}

void Application::redownloadApplicationFiles(std::optional<int64_t> version) {
    runTimedUpdate(UpdateTimer::applicationFilesAndVersions, [version](Application& self) {
        // The re-download brings files only and keeps the policies held, so
        // it brings in the announced version only when it had no policies to
        // keep; otherwise the next check-in fetches that version's policies.
        const auto& policies =
            self.policyManager_->applicationPolicyHandler().applicationPolicyInternalStorage();
        const bool keepsHeldPolicies =
            version && policies->policiesQueue().sync([&] { return policies->hasPolicies(); });
        const auto result = self.policyManager_->redownloadApplicationFiles();
        endAnnouncedUpdate(self.collaborators_.session, PolicyKind::application, version,
                           result == PolicyUpdateResult::succeed && !keepsHeldPolicies,
                           self.policyDatabase_->applicationFilesStorage());
        switch (result) {
            case PolicyUpdateResult::succeed:
                self.applyPolicyChange(true, "Agent: Application files re-download finished.");
                break;
            case PolicyUpdateResult::failed:
                self.collaborators_.log(OSLogType::error, "Agent: Failed to re-download application files.");
                break;
            case PolicyUpdateResult::alreadyRunning:
            case PolicyUpdateResult::canceled:
                break;
        }
    });
}

void Application::updateApplicationFilesAndVersions() {
    runTimedUpdate(UpdateTimer::applicationFilesAndVersions, [](Application& self) {
        const auto [result, changed] = self.policyManager_->updateApplicationFilesAndVersions();
        if (result != PolicyUpdateResult::succeed) return;
        self.collaborators_.log(
            OSLogType::debug,
            std::string("Agent: Application Files and Versions finished updating. Is updated ") +
                (changed ? "true" : "false"));
        if (changed) self.applyPolicyChange(false, "Agent: Application files finished updating.");
    });
}

void Application::updateStoragePolicies(double retryDelay, std::optional<int64_t> version) {
    if (applicationStatus_.forceStop->load()) return;
    DispatchQueue::global().async([self = shared_from_this(), retryDelay, version] {
        auto [result, policies] = self->policyManager_->storagePolicyDownloader().downloadStoragePolicies();
        const auto end = [&self, version](bool saved) {
            endAnnouncedUpdate(self->collaborators_.session, PolicyKind::storage, version, saved,
                               self->policyDatabase_->fileStorage());
        };
        switch (result) {
            case PolicyUpdateResult::succeed:
                if (policies)
                    self->policyManager_->storagePolicyHandler().setStoragePolicies(std::move(*policies),
                                                                                    false);
                end(true);
                self->collaborators_.log(OSLogType::info, "Agent: Storage policies finished updating.");
                break;
            case PolicyUpdateResult::failed:
                if (!self->retryPolicyUpdate(retryDelay,
                                             "Agent: Failed to update storage policies. Restarting in ",
                                             "Agent: Failed to update storage policies. Max timeout reached.",
                                             [version](Application& again, double delay) {
                                                 again.updateStoragePolicies(delay, version);
                                             }))
                    end(false);
                break;
            case PolicyUpdateResult::alreadyRunning:
            case PolicyUpdateResult::canceled:
                end(false);
                break;
        }
    });
}

void Application::updateNetworkPolicies(double retryDelay, std::optional<int64_t> version) {
    runTimedUpdate(UpdateTimer::serviceTags, [retryDelay, version](Application& self) {
        const auto end = [&self, version](bool saved) {
            endAnnouncedUpdate(self.collaborators_.session, PolicyKind::network, version, saved,
                               self.policyDatabase_->networkStorage());
        };
        switch (self.policyManager_->updateNetworkPolicies()) {
            case PolicyUpdateResult::succeed:
                end(true);
                self.collaborators_.log(OSLogType::info, "Agent: Network policies finished updating.");
                clearNetworkEventCaches();
                break;
            case PolicyUpdateResult::failed:
                // The give-up line keeps its established spelling: readers of the log match it.
                if (!self.retryPolicyUpdate(retryDelay,
                                            "Agent: Failed to update network policies. Restarting in ",
                                            "Agent: Fialed to update network policies. Max timeout reached.",
                                            [version](Application& again, double delay) {
                                                again.updateNetworkPolicies(delay, version);
                                            }))
                    end(false);
                break;
            case PolicyUpdateResult::alreadyRunning:
            case PolicyUpdateResult::canceled:
                end(false);
                break;
        }
    });
}

void Application::rebuildServiceTags() {
    runTimedUpdate(UpdateTimer::serviceTags, [](Application& self) {
        auto [result, tags] = self.policyManager_->networkPolicyDownloader().updateServiceTags(0);
        if (result != PolicyUpdateResult::succeed) return;
        if (tags) self.policyManager_->networkPolicyHandler().setServiceTags(std::move(*tags));
        clearNetworkEventCaches();
    });
}

void Application::updateServiceTags() {
    runTimedUpdate(UpdateTimer::serviceTags, [](Application& self) {
        auto& handler = self.policyManager_->networkPolicyHandler();
        const auto [result, tags] = self.policyManager_->networkPolicyDownloader().updateServiceTags(
            handler.getLastServiceTagItemId());
        if (result != PolicyUpdateResult::succeed) return;
        const bool changed = tags && handler.updateServiceTags(*tags);
        self.collaborators_.log(
            OSLogType::info,
            std::string("Agent: Service Tags finished updating. Is updated ") + (changed ? "true" : "false"));
        if (changed) clearNetworkEventCaches();
    });
}

void Application::updateConfigurations() {
    runTimedUpdate(UpdateTimer::configurations, [](Application& self) {
        switch (self.userConfigurationManager_->downloadConfigurations()) {
            case PolicyUpdateResult::succeed:
                self.collaborators_.log(OSLogType::info, "Agent: Configurations finished updating.");
                self.userConfigurationManager_->applyAdminUsersConfiguration();
                break;
            case PolicyUpdateResult::failed:
                self.collaborators_.log(
                    OSLogType::error, "Agent: Failed to update configurations. Will attempt on next update.");
                break;
            case PolicyUpdateResult::alreadyRunning:
            case PolicyUpdateResult::canceled:
                break;
        }
    });
}

void Application::updateElevationConfiguration() {
    // The timer is started again on the main queue like the others: a timer
    // starts and stops only there, and a start from the task could run before
    // the stop queued ahead of it, which would then leave the timer stopped
    // for good.
    runTimedUpdate(UpdateTimer::elevationConfiguration, [](Application& self) {
        const auto& session = self.collaborators_.session;
        const auto identity = session->computerRegisterInfo();
        const auto downloaded = self.elevationConfigurationManager_->downloadElevationConfiguration(
            session->customApiServer().value_or(session->apiServer()), identity.computerId, identity.authKey);
        if (!downloaded) return;
        self.applyElevationConfiguration(downloaded->configuration, downloaded->jsonVersion, true);
        self.collaborators_.log(OSLogType::info, "Agent: Elevation Configuration finished updating.");
    });
}

void Application::applyElevationConfiguration(const ElevationConfiguration& configuration,
                                              std::int64_t jsonVersion, bool save) {
    collaborators_.log(OSLogType::info, "Agent: Current Elevation Configuration version - " +
                                            std::to_string(configuration.version) + ". Json version - " +
                                            std::to_string(jsonVersion));
    elevationControlManager_->setElevationConfiguration(configuration);
    // The components are removed while the auth manager still holds the
    // configuration they were set up for, so that its rights are the ones
    // taken back.
    auto& authManager = elevationControlManager_->authManager();
    if (const auto held = authManager.elevationConfiguration(); !held || *held != configuration) {
        authManager.disableAllElevationComponents();
        authManager.setElevationConfiguration(configuration);
    }
    elevationControlManager_->updateAuthComponents();
    if (save) elevationConfigurationManager_->saveElevationConfiguration(configuration, jsonVersion);
}

}  // namespace qm
