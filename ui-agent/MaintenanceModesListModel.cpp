/*
 * Keeps the listed entries under one mutex and turns changes to them into queued window blocks and
 * observer calls. update first drops what the new list no longer carries, then hands the endable
 * modes to add, which filters them further. Window blocks are queued while the lock is held, so
 * their order follows that of the changes; publish runs after the lock is released, because an
 * observer that calls modes would otherwise deadlock.
 */
#include "ui-agent/MaintenanceModesListModel.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"

namespace qm::uiagent {

MaintenanceModesListModel::MaintenanceModesListModel(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {}

std::vector<MaintenanceModeViewData> MaintenanceModesListModel::modes() const {
    std::lock_guard lock(modesWriteLock_);
    return modes_;
}

void MaintenanceModesListModel::setDelegate(std::weak_ptr<MaintenanceModesListModelDelegate> delegate) {
    std::lock_guard lock(modesWriteLock_);
    delegate_ = std::move(delegate);
}

void MaintenanceModesListModel::addObserver(std::function<void()> observer) {
    observers_.push_back(std::move(observer));
}

// Loops over a copy, so an observer may add another without upsetting the loop; the new one is
// first called at the next publish.
void MaintenanceModesListModel::publish() {
    auto observers = observers_;
    for (const auto& observer : observers) observer();
}

bool MaintenanceModesListModel::hasNoVisibleModesLocked() const {
    return std::none_of(modes_.begin(), modes_.end(), [](const auto& entry) { return !entry.endedByUser; });
}

bool MaintenanceModesListModel::hasNoVisibleModes() const {
    std::lock_guard lock(modesWriteLock_);
    return hasNoVisibleModesLocked();
}

// Called with the lock held, as delegate_ is read here. The block takes its own weak pointer and
// needs neither the model nor a living window.
void MaintenanceModesListModel::showWindow() {
    DispatchQueue::main().async([delegate = delegate_] {
        if (auto window = delegate.lock()) window->showMaintenanceWindow();
    });
}

void MaintenanceModesListModel::hideWindow() {
    DispatchQueue::main().async([delegate = delegate_] {
        if (auto window = delegate.lock()) window->hideMaintenanceWindow();
    });
}

void MaintenanceModesListModel::update(const std::vector<MaintenanceMode>& maintenanceModes) {
    if (maintenanceModes.empty()) {
        removeAll();
        return;
    }
    // A copy, because entries are erased on the way and the lock is free while observers run.
    const auto before = modes();
    for (const auto& entry : before) {
        bool carried = std::any_of(maintenanceModes.begin(), maintenanceModes.end(), [&](const auto& mode) {
            return mode.type == entry.type && mode.maintenanceId == entry.id;
        });
        if (carried) continue;
        {
            std::lock_guard lock(modesWriteLock_);
            auto found = std::find_if(modes_.begin(), modes_.end(),
                                      [&](const auto& current) { return current.id == entry.id; });
            if (found != modes_.end()) modes_.erase(found);
            // If a list swaps the only mode for another, this queues a hide and add then a show,
            // so the window ends up shown.
            if (hasNoVisibleModesLocked()) hideWindow();
        }
        publish();
    }
    for (const auto& mode : maintenanceModes)
        if (mode.permitEnd) add(mode);
}

void MaintenanceModesListModel::add(const MaintenanceMode& maintenanceMode) {
    const auto now = clock_->now();
    if (!maintenanceMode.isActive(now)) return;
    auto entry = MaintenanceModeViewData::make(maintenanceMode, now);
    if (!entry) return;
    {
        std::lock_guard lock(modesWriteLock_);
        // Hidden entries count as listed, which keeps an ended mode from coming back.
        bool listed = std::any_of(modes_.begin(), modes_.end(),
                                  [&](const auto& current) { return current.id == entry->id; });
        if (listed) return;
        // Asked before the entry goes in: afterwards the list would have a visible one and no show
        // would be queued.
        if (hasNoVisibleModesLocked()) showWindow();
        modes_.push_back(std::move(*entry));
    }
    publish();
}

void MaintenanceModesListModel::remove(const std::string& maintenanceId, bool endedByUser) {
    {
        std::lock_guard lock(modesWriteLock_);
        auto found = std::find_if(modes_.begin(), modes_.end(),
                                  [&](const auto& current) { return current.id == maintenanceId; });
        if (found != modes_.end()) {
            if (endedByUser)
                found->endedByUser = true;
            else
                modes_.erase(found);
        }
        if (hasNoVisibleModesLocked()) hideWindow();
    }
    publish();
}

void MaintenanceModesListModel::removeAll() {
    {
        std::lock_guard lock(modesWriteLock_);
        modes_.clear();
        hideWindow();
    }
    publish();
}

}  // namespace qm::uiagent
