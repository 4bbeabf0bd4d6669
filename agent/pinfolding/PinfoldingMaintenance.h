#pragma once

#include <string>

#include "shared/models/QMApplicationPolicyCodes.h"

namespace qm {

class PolicyDatabase;

// What the maintenance modes in force mean to a pinfolding decision. Both are
// read afresh at every call, so a mode that starts or ends counts from the
// next decision on.

// Whether a confinement with this monitor-only setting only watches: always
// for `monitor`; for `inherit` while an application-monitor-only,
// installation, learning or learning-hash-only mode is in force, and while
// there is no maintenance-mode storage yet; never otherwise.
bool isPinfoldingMonitorOnly(QMMonitorOnly monitorOnly, const PolicyDatabase* policyDatabase);

// The same for a confined connection, except that `inherit` only watches
// once there is a policy database: before it, the network monitor has no
// maintenance modes to inherit from.
bool isNetworkPinfoldingMonitorOnly(QMMonitorOnly monitorOnly, const PolicyDatabase* policyDatabase);

// The id of the application maintenance mode in force; empty when none is, or
// when there is no maintenance-mode storage.
std::string pinfoldingMaintenanceId(const PolicyDatabase* policyDatabase);

}  // namespace qm
