#pragma once

#include <optional>
#include <vector>

#include "shared/models/MaintenanceMode.h"
#include "shared/models/MaintenanceModeFlags.h"

namespace qm {

// The modes of the last check-in with the flags derived from them. One instance is shared, through
// a shared_ptr, by whoever built it and the storage that holds it; it has no lock of its own, so its
// holders serialise access to it.
class MaintenanceModeCollection {
  public:
    std::vector<MaintenanceMode> maintenanceModes;
    MaintenanceModeFlags flags;

    MaintenanceModeCollection() = default;
    // Takes the flags as given.
    MaintenanceModeCollection(std::vector<MaintenanceMode> modes, MaintenanceModeFlags modeFlags)
        : maintenanceModes(std::move(modes)), flags(modeFlags) {}
    // Derives the flags from the modes active at `now`; every mode stays in the list.
    MaintenanceModeCollection(std::vector<MaintenanceMode> modes, MaintenanceMode::Date now)
        : maintenanceModes(std::move(modes)), flags(MaintenanceModeFlags::of(maintenanceModes, now)) {}

    MaintenanceModeCollection(const MaintenanceModeCollection&) = delete;
    MaintenanceModeCollection& operator=(const MaintenanceModeCollection&) = delete;

    // The first mode of the type in list order, whether active or not.
    std::optional<MaintenanceMode> maintenanceMode(QMMaintenanceType type) const;

    // The modes for which `keep` holds, in order.
    template <class Predicate>
    std::vector<MaintenanceMode> filter(Predicate keep) const {
        std::vector<MaintenanceMode> kept;
        for (const auto& mode : maintenanceModes)
            if (keep(mode)) kept.push_back(mode);
        return kept;
    }

    // Same flags and the same modes in the same order. The flags take part, so the same modes
    // compare unequal once one of them has opened or closed.
    bool operator==(const MaintenanceModeCollection& other) const {
        return flags == other.flags && maintenanceModes == other.maintenanceModes;
    }
};

}  // namespace qm
