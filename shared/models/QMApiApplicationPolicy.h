#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMApplicationPolicySchedule.h"
#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// One application policy exactly as the server sends it (camelCase keys). Absent optionals stay
// none here; defaults belong to the conversion into QMApplicationPolicy.
struct QMApiApplicationPolicy {
    std::string policyId;
    std::optional<std::string> organizationId;
    std::string policyName;
    std::string applicationId;
    std::string applicationName;
    QMPolicyActionIdStr actionId = QMPolicyActionIdStr::none;
    std::vector<QMApplicationPolicySchedule> schedule;
    std::string deviceType;
    std::optional<std::string> users;
    std::optional<std::string> deviceSerialNumbers;
    std::string policyType;
    QMMonitorOnly monitorOnly = QMMonitorOnly::unknown;
    bool logAction = false;
    int64_t appVer = 0;
    std::string endDate;
    std::optional<bool> killRunningProcess;  // key "killRunningProcesses"
    std::optional<bool> isEnabled;
    std::optional<bool> pinfold;  // key "pinFold"
    std::optional<QMElevationStatus> elevationStatus;
    std::optional<QMPinfoldingPolicy> advPFPolicy;
    std::optional<bool> canSelfApprove;

    static QMApiApplicationPolicy fromJSON(const QMJSONObject& json);
};

}  // namespace qm
