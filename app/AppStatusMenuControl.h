#pragma once

#include <vector>

#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

namespace qm::app {

// The status-bar menu as the link's side of the application delegate drives
// it; called on the main queue only.
class AppStatusMenuControl {
  public:
    virtual ~AppStatusMenuControl() = default;
    // The save-logs item: enabled or not, and whether it reads as saving.
    virtual void setSaveSystemLogsState(bool enabled, bool saving) = 0;
    // The items that need the agent.
    virtual void setMenuItemsEnabled(bool enabled) = 0;
    // The debug group of the menu.
    virtual void setDebugItemsVisible(bool visible) = 0;
};

// The realtime audit window as the agent's batches reach it; on the main
// queue only.
class RealtimeAuditWindowControl {
  public:
    virtual ~RealtimeAuditWindowControl() = default;
    virtual bool isVisible() const = 0;
    virtual void addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>& events) = 0;
};

}  // namespace qm::app
