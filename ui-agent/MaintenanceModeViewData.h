#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "shared/models/MaintenanceMode.h"
#include "shared/models/QMMaintenanceMode.h"

namespace qm::uiagent {

// One row of the maintenance pop-up: a mode the user may end early. An
// entry the user or its own end has finished stays listed, hidden, so that a
// later list from the agent that still carries the mode does not bring the
// row back.
struct MaintenanceModeViewData {
    using Date = std::chrono::system_clock::time_point;

    std::string id;
    QMMaintenanceType type = QMMaintenanceType::unknown;
    std::string text;
    Date startDate;
    Date endDate;
    bool endedByUser = false;

    // None for a network monitor-only mode and for a type without a text. A
    // record lacking either date gets `now` for both, so its row ends at its
    // first tick.
    static std::optional<MaintenanceModeViewData> make(const MaintenanceMode& maintenanceMode, Date now);
    // The sentence a row shows for a type, none for the types never shown.
    static std::optional<std::string> textFor(QMMaintenanceType type);

    bool operator==(const MaintenanceModeViewData& other) const;
    std::size_t hashValue() const;
};

}  // namespace qm::uiagent

template <>
struct std::hash<qm::uiagent::MaintenanceModeViewData> {
    std::size_t operator()(const qm::uiagent::MaintenanceModeViewData& value) const {
        return value.hashValue();
    }
};
