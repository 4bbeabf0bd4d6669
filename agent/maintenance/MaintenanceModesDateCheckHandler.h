#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"

namespace qm {

class MaintenanceModePersistentStorage;

// What the expiry check asks of the agent's central object.
class MaintenanceModeDateCheckDelegate {
  public:
    virtual ~MaintenanceModeDateCheckDelegate() = default;

    // Drops the modes whose end has passed and re-applies the flags to the monitors.
    virtual void handleExpiredMaintenanceModes() = 0;
    // Sends the modes active now to the UI agent.
    virtual void sendMaintenanceModesToUIAgent() = 0;
    // The policy database's maintenance-mode storage; none until the policy store has loaded.
    virtual std::shared_ptr<MaintenanceModePersistentStorage> maintenanceModeStorage() const = 0;
};

// Maintenance modes end by the clock, not only by a new check-in: every interval this drops the
// ended ones and, while any mode is in force, sends the UI agent the list again.
class MaintenanceModesDateCheckHandler
    : public std::enable_shared_from_this<MaintenanceModesDateCheckHandler> {
  public:
    explicit MaintenanceModesDateCheckHandler(std::shared_ptr<Clock> clock = currentClock());
    // Stops the timer.
    ~MaintenanceModesDateCheckHandler();
    MaintenanceModesDateCheckHandler(const MaintenanceModesDateCheckHandler&) = delete;
    MaintenanceModesDateCheckHandler& operator=(const MaintenanceModesDateCheckHandler&) = delete;

    // Never kept alive by the handler.
    std::weak_ptr<MaintenanceModeDateCheckDelegate> delegate;

    // Adds a repeating main-run-loop timer of that interval, with a tolerance of one second, in
    // place of the one an earlier start added.
    // The timer fires for as long as its owner keeps the handler (the agent does for its life).
    void start(double interval);

    const std::optional<RunLoopTimer>& maintenanceModeDateCheckTimer() const {
        return maintenanceModeDateCheckTimer_;
    }

  private:
    void check() const;

    std::shared_ptr<Clock> clock_;
    std::optional<RunLoopTimer> maintenanceModeDateCheckTimer_;
};

}  // namespace qm
