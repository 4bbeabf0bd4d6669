#pragma once

#include "shared/models/NotificationFileInfo.h"
#include "shared/models/QMEventInfo.h"

namespace qm {

// Where the outcome of an elevation decision goes once the requester has its
// answer: the UI agent and the two reporters. The agent's application
// implements it; the elevation control manager holds it weakly, and the
// operations are called from the manager's report queue, several at once.
class ElevationControlManagerDelegate {
  public:
    virtual ~ElevationControlManagerDelegate() = default;

    // A refused or unhandled elevation, which the user may ask to be granted.
    virtual void requestElevation(const NotificationFileInfo& info) = 0;
    // A granted elevation that the user is to be told about.
    virtual void notifyApplicationElevated(const NotificationFileInfo& info) = 0;
    // The realtime audit reporter and the events reporter.
    virtual void addRealtimeAuditEvent(const QMEventInfo& event) = 0;
    virtual void reportEvent(const QMEventInfo& event) = 0;

  protected:
    ElevationControlManagerDelegate() = default;
    ElevationControlManagerDelegate(const ElevationControlManagerDelegate&) = default;
    ElevationControlManagerDelegate& operator=(const ElevationControlManagerDelegate&) = default;
};

}  // namespace qm
