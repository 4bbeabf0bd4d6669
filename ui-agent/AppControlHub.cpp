/*
 * Translates the application delegate's calls into calls on the hub's link and update manager. It
 * holds the hub strongly, so the hub lives at least as long as this object.
 */
#include "ui-agent/AppControlHub.h"

#include "ui-agent/AgentLink.h"
#include "ui-agent/AppControlManager.h"
#include "ui-agent/UpdateManager.h"

namespace qm::uiagent {

AppControlHub::AppControlHub(std::shared_ptr<AppControlManager> manager) : manager_(std::move(manager)) {}

void AppControlHub::connectLink(std::function<void()> sent) {
    const auto& link = manager_->communication();
    link->connect();
    // Sent only after connect, as a new connection does not know the endpoint yet; `sent` may be
    // empty.
    link->sendReverseEndpoint([sent = std::move(sent)] {
        if (sent) sent();
    });
}

void AppControlHub::stopLink() {
    manager_->communication()->stop();
}

void AppControlHub::startUpdateManager() {
    manager_->updateManager()->start();
}

// Stops on the caller's thread before returning, whereas stopUpdateManager only queues the stop on
// the main queue.
void AppControlHub::stopUpdateManagerNow() {
    manager_->updateManager()->stop();
}

void AppControlHub::stopUpdateManager() {
    manager_->stopUpdateManager();
}

void AppControlHub::restartUpdateManager() {
    manager_->restartUpdateManager();
}

std::shared_ptr<AppControlCommands> AppControlHub::commands() {
    return manager_;
}

}  // namespace qm::uiagent
