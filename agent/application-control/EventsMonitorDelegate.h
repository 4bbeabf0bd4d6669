#pragma once

// The sinks a monitor's decisions travel to once it has answered: the main
// application's live audit, the events reporter, the blocked-items list and
// the logged-in user. The agent's application implements it; the monitors
// hold it weakly, and when it is gone no sink is reached (the decisions
// themselves are unaffected). Every operation is called from many queue
// threads at once, may hop to a store's queue synchronously and never blocks
// on the user: each must return promptly and guard its own state.

#include "shared/models/NotificationFileInfo.h"
#include "shared/models/QMEventInfo.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

class EventsMonitorDelegate {
  public:
    virtual ~EventsMonitorDelegate() = default;

    // Hands the event to the realtime audit reporter, which keeps it only
    // while the main application's live audit runs.
    virtual void addRealtimeAuditEvent(const QMEventInfo& event) = 0;
    // Hands the event to the events reporter for the server's status
    // reports; it keeps it only while that kind of reporting is enabled.
    virtual void reportEvent(const QMEventInfo& event) = 0;
    // Whether addRealtimeAuditEvent would keep an event now, and whether
    // reportEvent would keep an execution's: a monitor makes the record it
    // would hand over only when one of them would. Either may turn true the
    // moment after it was asked; a decision made meanwhile goes unreported,
    // as one made a moment earlier would. True is always a safe answer.
    virtual bool isRealtimeAuditCollecting() const { return true; }
    virtual bool isReportingExecutions() const { return true; }
    // Adds or updates the item in the policy database's blocked list; does
    // nothing when the database has none.
    virtual void addBlockedItem(NotificationFileInfo info) = 0;

    // Asks the UI agent to show a blocked execution with the offer to
    // request access: only for denyWithRequest, and not when the user put the
    // file on the do-not-show list for executions.
    virtual void showBlockedProcessNotification(const QMProcessEvent& processEvent,
                                                QMPolicyActionId policyActionId) = 0;
    // Adds a blocked file access to the blocked list.
    virtual void appendBlockedFile(const QMFileEvent& fileEvent) = 0;
    // Asks the UI agent to show a blocked file access with the offer to
    // request access, unless it is on the do-not-show list.
    virtual void requestFileAccess(const QMFileEvent& fileEvent) = 0;

  protected:
    EventsMonitorDelegate() = default;
    EventsMonitorDelegate(const EventsMonitorDelegate&) = default;
    EventsMonitorDelegate& operator=(const EventsMonitorDelegate&) = default;
};

}  // namespace qm
