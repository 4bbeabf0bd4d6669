// The sinks of the monitors' decisions: the live audit, the events reporter,
// the blocked-items list and the logged-in user.

#include <nlohmann/json.hpp>

#include "agent/core/AgentCommunication.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/reporting/BlockedStorage.h"
#include "agent/reporting/EventsReporter.h"
#include "agent/reporting/RealtimeUnifiedAuditReporter.h"
#include "agent/stores/DoNotShowPersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/wiring/Application.h"

namespace qm {

void Application::addRealtimeAuditEvent(const QMEventInfo& event) {
    realtimeUnifiedAuditReporter_->add(event);
}

void Application::reportEvent(const QMEventInfo& event) {
    eventsReporter_->add(event);
}

bool Application::isRealtimeAuditCollecting() const {
    return realtimeUnifiedAuditReporter_->isRunning();
}

bool Application::isReportingExecutions() const {
    return eventsReporter_->isEnabled(ReportEventType::application);
}

// While the policy database has no blocked-items storage the item is dropped without a log line,
// so callers cannot tell whether it was listed.
void Application::addBlockedItem(NotificationFileInfo info) {
    if (const auto blocked = policyDatabase_->blockedStorage()) blocked->add(std::move(info));
}

// Two tests stand between a blocked process and its notification, and neither adds it to the
// blocked items; that takes a separate call to addBlockedItem.
void Application::showBlockedProcessNotification(const QMProcessEvent& processEvent,
                                                 QMPolicyActionId policyActionId) {
    // A missing list counts as an empty one: the notification is then held back by the policy
    // action alone. The launching process is part of the lookup, along with action, path and user.
    if (const auto doNotShow = policyDatabase_->doNotShowStorage();
        doNotShow &&
        doNotShow->contains(QMEventActionType::execute, processEvent.actionId(), processEvent.path(),
                            processEvent.username(), processEvent.launchingProcessPath()))
        return;
    // A plain deny is listed among the blocked items but never shown.
    if (policyActionId != QMPolicyActionId::denyWithRequest) return;
    // The flag is the one requestFileAccess fills with isDirectory(); for a process it is fixed to
    // false.
    communication_->uiAgentCommunication->showBlockedNotification(NotificationFileInfo(processEvent), false);
}

void Application::appendBlockedFile(const QMFileEvent& fileEvent) {
    NotificationFileInfo info(fileEvent);
    collaborators_.log(OSLogType::debug,
                       "Agent: Appending or updating file blocked to list " + fileEvent.toJSON().dump());
    addBlockedItem(std::move(info));
}

// No policy action is tested here, unlike for processes: an event that the list does not hide goes
// to the UI agent. Nothing is added to the blocked items either, which is left to
// appendBlockedFile.
void Application::requestFileAccess(const QMFileEvent& fileEvent) {
    const auto& log = collaborators_.log;
    // The lookup uses the event's own type, whereas the process variant fixes it to execute.
    if (const auto doNotShow = policyDatabase_->doNotShowStorage();
        doNotShow && doNotShow->contains(fileEvent.eventType(), fileEvent.actionId(), fileEvent.path(),
                                         fileEvent.username(), fileEvent.processPath())) {
        log(OSLogType::debug, "Agent: Requesting access for file " + fileEvent.path() +
                                  " is not shown because its in Do Not Show list");
        return;
    }
    log(OSLogType::debug, "Agent: Requesting file access for file " + fileEvent.path() + " by process " +
                              fileEvent.processPath() + ", policy name: " + fileEvent.policyName());
    communication_->uiAgentCommunication->showBlockedNotification(NotificationFileInfo(fileEvent),
                                                                  fileEvent.isDirectory());
}

}  // namespace qm
