/*
 * Looks a mode up by linear scan and returns a copy, or nullopt without a match.
 */
#include "shared/models/MaintenanceModeCollection.h"

namespace qm {

std::optional<MaintenanceMode> MaintenanceModeCollection::maintenanceMode(QMMaintenanceType type) const {
    for (const auto& mode : maintenanceModes)
        if (mode.type == type) return mode;
    return std::nullopt;
}

}  // namespace qm
