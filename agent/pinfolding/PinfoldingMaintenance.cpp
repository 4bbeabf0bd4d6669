/*
 * Turns a policy's monitor-only setting and the maintenance modes in force into one answer: watch
 * or enforce. The network variant settles its one exception first and leaves the rest to the
 * general rule.
 */
#include "agent/pinfolding/PinfoldingMaintenance.h"

#include "agent/stores/PolicyDatabase.h"

namespace qm {

bool isPinfoldingMonitorOnly(QMMonitorOnly monitorOnly, const PolicyDatabase* policyDatabase) {
    switch (monitorOnly) {
        case QMMonitorOnly::monitor:
            return true;
        case QMMonitorOnly::inherit: {
            // No database and a database without its storage end up alike: a null storage, for
            // which `inherit` only watches.
            const auto maintenance = policyDatabase ? policyDatabase->maintenanceModeStorage() : nullptr;
            if (!maintenance) return true;
            const MaintenanceModeFlags flags = maintenance->getMaintenanceModeFlags();
            return flags.applicationMonitorOnly || flags.installation || flags.learning ||
                   flags.learningHashOnly;
        }
        case QMMonitorOnly::secure:
        case QMMonitorOnly::unknown:
            return false;
    }
    // Reached only by a value outside the enumerators, which is enforced like `unknown`.
    return false;
}

bool isNetworkPinfoldingMonitorOnly(QMMonitorOnly monitorOnly, const PolicyDatabase* policyDatabase) {
    if (monitorOnly == QMMonitorOnly::inherit && !policyDatabase) return false;
    return isPinfoldingMonitorOnly(monitorOnly, policyDatabase);
}

std::string pinfoldingMaintenanceId(const PolicyDatabase* policyDatabase) {
    const auto maintenance = policyDatabase ? policyDatabase->maintenanceModeStorage() : nullptr;
    if (!maintenance) return "";
    // No id in force gives the same empty text as no storage.
    return maintenance->getApplicationMaintenanceId().value_or("");
}

}  // namespace qm
