#include "shared/models/QMApiApplicationPolicy.h"

namespace qm {

QMApiApplicationPolicy QMApiApplicationPolicy::fromJSON(const QMJSONObject& json) {
    QMApiApplicationPolicy policy;
    policy.policyId = json.required<std::string>("policyId");
    policy.organizationId = json.optional<std::string>("organizationId");
    policy.policyName = json.required<std::string>("policyName");
    policy.applicationId = json.required<std::string>("applicationId");
    policy.applicationName = json.required<std::string>("applicationName");
    policy.actionId = json.required<QMPolicyActionIdStr>("actionId");
    policy.schedule = json.required<std::vector<QMApplicationPolicySchedule>>("schedule");
    policy.deviceType = json.required<std::string>("deviceType");
    policy.users = json.optional<std::string>("users");
    policy.deviceSerialNumbers = json.optional<std::string>("deviceSerialNumbers");
    policy.policyType = json.required<std::string>("policyType");
    policy.monitorOnly = json.required<QMMonitorOnly>("monitorOnly");
    policy.logAction = json.required<bool>("logAction");
    policy.appVer = json.required<int64_t>("appVer");
    policy.endDate = json.required<std::string>("endDate");
    policy.killRunningProcess = json.optional<bool>("killRunningProcesses");
    policy.isEnabled = json.optional<bool>("isEnabled");
    policy.pinfold = json.optional<bool>("pinFold");
    policy.elevationStatus = json.optional<QMElevationStatus>("elevationStatus");
    policy.advPFPolicy = json.optional<QMPinfoldingPolicy>("advPFPolicy");
    policy.canSelfApprove = json.optional<bool>("canSelfApprove");
    return policy;
}

}  // namespace qm
