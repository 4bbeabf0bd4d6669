#pragma once

#include <string>
#include <vector>

#include "shared/models/MaintenanceMode.h"

namespace qm {

// Which kinds of maintenance mode are in force: what the monitors and the elevation decision read on
// their event paths instead of asking each record.
struct MaintenanceModeFlags {
    bool applicationMonitorOnly = false;
    bool installation = false;
    bool learning = false;
    bool elevation = false;
    bool learningHashOnly = false;
    bool isolation = false;
    bool lockdown = false;
    bool networkMonitorOnly = false;
    bool storageMonitorOnly = false;

    // The flag rule: the flag of the type of every mode active at `now`; an unknown type sets
    // nothing.
    static MaintenanceModeFlags of(const std::vector<MaintenanceMode>& modes, MaintenanceMode::Date now);

    // Sets the flag of one type; unknown sets nothing.
    void set(QMMaintenanceType type);

    bool operator==(const MaintenanceModeFlags&) const = default;

    // "Application Monitor Only: true, Installation: false, …, Storage Monitor Only: false"
    std::string description() const;
};

}  // namespace qm
