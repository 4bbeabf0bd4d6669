/*
 * Keeps the menu and the audit window in step with the state of the agent link, and lends that
 * link to the two models. A start connects, enables the menu and hands over the endpoint; an
 * interruption repeats only the handover, while an invalidation schedules a whole new start. Menu
 * and window work is posted to the main queue, and the link and the after-start callback are read
 * as copies, so each call works on the link it found when it began.
 */
#include "app/AppDelegateCommunication.h"

#include "shared/base/Logger.h"

namespace qm::app {

AppDelegateCommunication::AppDelegateCommunication(std::shared_ptr<AppStatusMenuControl> menu,
                                                   DispatchQueue mainQueue)
    : menu_(std::move(menu)), mainQueue_(std::move(mainQueue)) {}

void AppDelegateCommunication::setCommunication(std::shared_ptr<AppCommunication> communication) {
    // The delegate is set before the link is published, so whoever gets it from communication()
    // finds it already reporting here. This object must be owned by a shared_ptr by then, or the
    // weak reference is empty.
    if (communication) communication->setDelegate(weak_from_this());
    communication_ = std::move(communication);
}

std::shared_ptr<AppCommunication> AppDelegateCommunication::communication() const {
    return communication_.wrappedValue();
}

void AppDelegateCommunication::startCommunication() {
    const auto link = communication();
    if (!link) return;
    link->connectToAgent();
    mainQueue_.async([menu = menu_] { menu->setMenuItemsEnabled(true); });
    // The callback is copied now: one set while the handover is under way takes effect at the next
    // start.
    link->sendReverseEndpoint([afterStart = afterStart_.wrappedValue()] {
        if (afterStart) afterStart();
    });
}

void AppDelegateCommunication::disableAgentItems() {
    mainQueue_.async([menu = menu_] {
        // The saving state is cleared too, since the answer to a save under way may not come over
        // a lost link.
        menu->setSaveSystemLogsState(false, false);
        menu->setMenuItemsEnabled(false);
    });
}

void AppDelegateCommunication::communicationInterrupted() {
    Logger::shared()->debug("Application: Communication with Quillmark Agent was interrupted.");
    disableAgentItems();
    DispatchQueue::global(QualityOfService::background).async([weakSelf = weak_from_this()] {
        const auto self = weakSelf.lock();
        if (!self) return;
        // Here the items wait for the handover to complete, unlike in startCommunication(), and
        // the after-start callback is not run.
        const auto enable = [weakSelf] {
            if (const auto self = weakSelf.lock())
                self->mainQueue_.async([menu = self->menu_] { menu->setMenuItemsEnabled(true); });
        };
        // The restarted agent does not know the endpoint any more.
        if (const auto link = self->communication())
            link->sendReverseEndpoint(enable);
        else
            enable();
    });
}

void AppDelegateCommunication::communicationInvalidated() {
    disableAgentItems();
    // The link's clock keeps the delay, so that a stop asked meanwhile ends it.
    if (const auto link = communication())
        link->scheduleRestart([weakSelf = weak_from_this()] {
            // The link is read afresh after the delay: if it was let go meanwhile, nothing is
            // started.
            if (const auto self = weakSelf.lock()) self->startCommunication();
        });
    // Said once the restart is on the clock, so that whoever reads it may move the clock on.
    Logger::shared()->error("Application: Communication with Quillmark Agent failed. Restarting in " +
                            std::to_string(AppCommunication::restartDelay.count()) + " seconds...");
}

void AppDelegateCommunication::setRealtimeUnifiedAuditWindow(
    std::shared_ptr<RealtimeAuditWindowControl> window) {
    mainQueue_.async([weakSelf = weak_from_this(), window = std::move(window)] {
        if (const auto self = weakSelf.lock()) self->realtimeUnifiedAuditWindow_ = window;
    });
}

void AppDelegateCommunication::showDebugOptions(bool show) {
    Logger::shared()->debug(std::string(show ? "Show" : "Hide") + " debug options request received");
    mainQueue_.async([menu = menu_, show] { menu->setDebugItemsVisible(show); });
}

void AppDelegateCommunication::realtimeUnifiedAuditReceived(
    std::vector<RealtimeUnifiedAuditEventInfo> events) {
    mainQueue_.async([weakSelf = weak_from_this(), events = std::move(events)] {
        const auto self = weakSelf.lock();
        if (!self || !self->realtimeUnifiedAuditWindow_) return;
        // Visibility is judged when the block runs, not when the batch arrived. Three batches
        // still queued as the window is hidden are dropped and send three stop requests.
        if (self->realtimeUnifiedAuditWindow_->isVisible()) {
            self->realtimeUnifiedAuditWindow_->addEvents(events);
            return;
        }
        Logger::shared()->error(
            "Application Communication: Realtime Unified Audit window is not open. Cancelling Unified "
            "Realtime "
            "Audit");
        if (const auto link = self->communication()) link->stopRealtimeUnifiedAudit();
    });
}

void AppDelegateCommunication::loadBlockedItems(LoadCompletion completion) {
    const auto link = communication();
    if (!link) {
        // Without a link the completion runs at once on the caller's thread, so a caller is not
        // left waiting.
        completion(std::nullopt);
        return;
    }
    link->blockedFilesList(std::move(completion));
}

void AppDelegateCommunication::requestAccess(const NotificationFileInfo& info) {
    if (const auto link = communication()) link->showRequestAccessWindow(info);
}

bool AppDelegateCommunication::startRealtimeUnifiedAudit() {
    Logger::shared()->info("Application: Starting Realtime Unified Audit...");
    const auto link = communication();
    return link ? link->startRealtimeUnifiedAudit() : false;
}

void AppDelegateCommunication::stopRealtimeUnifiedAudit() {
    Logger::shared()->info("Application: Stopping Realtime Unified Audit...");
    if (const auto link = communication()) link->stopRealtimeUnifiedAudit();
}

}  // namespace qm::app
