#include "agent/maintenance/MaintenanceModesDateCheckHandler.h"

#include "shared/stores/MaintenanceModePersistentStorage.h"

namespace qm {

MaintenanceModesDateCheckHandler::MaintenanceModesDateCheckHandler(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {}

MaintenanceModesDateCheckHandler::~MaintenanceModesDateCheckHandler() {
    if (maintenanceModeDateCheckTimer_) maintenanceModeDateCheckTimer_->invalidate();
}

void MaintenanceModesDateCheckHandler::start(double interval) {
    // Started again when the agent enforces again after a stop: one check per interval still.
    if (maintenanceModeDateCheckTimer_) maintenanceModeDateCheckTimer_->invalidate();
    // Held weakly: the handler holds the timer, so a strong hold would be a cycle that outlives
    // every owner.
    RunLoopTimer timer(
        interval, true,
        [weakSelf = weak_from_this()](const RunLoopTimer&) {
            if (auto self = weakSelf.lock()) self->check();
        },
        clock_);
    timer.setTolerance(1.0);
    maintenanceModeDateCheckTimer_ = timer;
    timer.addToMainRunLoop();
}

void MaintenanceModesDateCheckHandler::check() const {
    if (auto owner = delegate.lock()) owner->handleExpiredMaintenanceModes();
    // Asked after the expired modes are gone, so a mode that ended in this firing is not sent.
    bool anyActive = false;
    if (auto owner = delegate.lock()) {
        if (auto storage = owner->maintenanceModeStorage()) anyActive = storage->hasActiveMaintenanceModes();
    }
    if (!anyActive) return;
    if (auto owner = delegate.lock()) owner->sendMaintenanceModesToUIAgent();
}

}  // namespace qm
