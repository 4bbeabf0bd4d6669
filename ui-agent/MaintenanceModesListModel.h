#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "shared/models/MaintenanceMode.h"
#include "ui-agent/MaintenanceModeViewData.h"

namespace qm::uiagent {

// The pop-up window as the list model sees it.
class MaintenanceModesListModelDelegate {
  public:
    virtual ~MaintenanceModesListModelDelegate() = default;
    // Moves the window to the top-right corner of the main screen's visible
    // frame, 10 points in, and makes it visible.
    virtual void showMaintenanceWindow() = 0;
    virtual void hideMaintenanceWindow() = 0;
};

// The maintenance modes the pop-up lists, in order of arrival, and when its
// window shows: from the first visible entry until the last visible one
// leaves. Fed on the main thread with the agent's lists of active modes and
// its stop notices, and by the rows when their mode has ended. Showing and
// hiding are queued on the main queue, each a block of its own, so they run
// after the change that asked for them, in the order asked.
class MaintenanceModesListModel {
  public:
    explicit MaintenanceModesListModel(std::shared_ptr<Clock> clock = currentClock());
    MaintenanceModesListModel(const MaintenanceModesListModel&) = delete;
    MaintenanceModesListModel& operator=(const MaintenanceModesListModel&) = delete;

    std::vector<MaintenanceModeViewData> modes() const;
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    void setDelegate(std::weak_ptr<MaintenanceModesListModelDelegate> delegate);

    // The agent's current list: entries it no longer carries go, endable
    // active modes not yet listed come; an empty list clears everything.
    void update(const std::vector<MaintenanceMode>& maintenanceModes);
    // With endedByUser false the agent stopped the mode and its entry goes;
    // with true the row ended it and the entry stays, hidden.
    void remove(const std::string& maintenanceId, bool endedByUser);
    void removeAll();
    void add(const MaintenanceMode& maintenanceMode);
    bool hasNoVisibleModes() const;

    // Called on the changing thread after each change of the list.
    void addObserver(std::function<void()> observer);

  private:
    bool hasNoVisibleModesLocked() const;
    void showWindow();
    void hideWindow();
    void publish();

    const std::shared_ptr<Clock> clock_;
    mutable std::mutex modesWriteLock_;
    std::vector<MaintenanceModeViewData> modes_;
    std::weak_ptr<MaintenanceModesListModelDelegate> delegate_;
    std::vector<std::function<void()>> observers_;
};

}  // namespace qm::uiagent
