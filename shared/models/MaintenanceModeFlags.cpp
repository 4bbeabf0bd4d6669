/*
 * Reduces a list of modes to one bool per maintenance type and renders those bools as text.
 * Starting from all false, the reduction only ever turns flags on, so neither the order of the
 * modes nor several of one type affects the result. The flags are a snapshot for the instant
 * passed in: once a window opens or closes they have to be derived again.
 */
#include "shared/models/MaintenanceModeFlags.h"

namespace qm {

MaintenanceModeFlags MaintenanceModeFlags::of(const std::vector<MaintenanceMode>& modes,
                                              MaintenanceMode::Date now) {
    MaintenanceModeFlags flags;
    for (const auto& mode : modes)
        if (mode.isActive(now)) flags.set(mode.type);
    return flags;
}

void MaintenanceModeFlags::set(QMMaintenanceType type) {
    // There is no default label, so a type added to the enum sets nothing until it gets a case
    // here, and compilers that check enum switches can report it.
    switch (type) {
        case QMMaintenanceType::unknown:
            break;
        case QMMaintenanceType::applicationMonitorOnly:
            applicationMonitorOnly = true;
            break;
        case QMMaintenanceType::installation:
            installation = true;
            break;
        case QMMaintenanceType::learning:
            learning = true;
            break;
        case QMMaintenanceType::elevation:
            elevation = true;
            break;
        case QMMaintenanceType::learningHashOnly:
            learningHashOnly = true;
            break;
        case QMMaintenanceType::isolation:
            isolation = true;
            break;
        case QMMaintenanceType::lockdown:
            lockdown = true;
            break;
        case QMMaintenanceType::networkMonitorOnly:
            networkMonitorOnly = true;
            break;
        case QMMaintenanceType::storageMonitorOnly:
            storageMonitorOnly = true;
            break;
    }
}

std::string MaintenanceModeFlags::description() const {
    const auto text = [](bool value) { return value ? "true" : "false"; };
    // The first label must be a std::string: two C strings cannot be joined with +.
    return std::string("Application Monitor Only: ") + text(applicationMonitorOnly) +
           ", Installation: " + text(installation) + ", Learning: " + text(learning) +
           ", Elevation: " + text(elevation) + ", Learning Hash Only: " + text(learningHashOnly) +
           ", Isolation: " + text(isolation) + ", Lockdown: " + text(lockdown) +
           ", Network Monitor Only: " + text(networkMonitorOnly) +
           ", Storage Monitor Only: " + text(storageMonitorOnly);
}

}  // namespace qm
