#pragma once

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
};

}  // namespace qm::app
