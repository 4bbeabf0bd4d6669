/*
 * Builds an application control policy from ready values or from its wire form, and tells whether
 * it is the default one. The wire constructor converts the device types and the end date, then
 * delegates to the long constructor, so members are filled in one place only.
 */
#include "shared/models/QMApplicationPolicy.h"

#include "shared/foundation/QMSearchPath.h"
#include "shared/models/QMApiApplicationPolicy.h"
#include "shared/models/QMServerDate.h"

namespace qm {

// Texts and lists arrive by value and are moved into place, so a temporary costs no copy. The
// initializers follow the declaration order in the header, which is the order C++ runs them in
// whatever is written here.
QMApplicationPolicy::QMApplicationPolicy(
    std::string policyId, std::optional<std::string> organizationId, std::string policyName,
    std::string applicationId, std::string applicationName, QMPolicyActionIdStr actionId,
    std::vector<QMApplicationPolicySchedule> schedule, std::vector<std::string> deviceTypes,
    std::string policyType, QMMonitorOnly monitorOnly, bool logAction, int64_t appVer,
    std::optional<std::string> users, std::optional<std::string> deviceSerialNumbers,
    std::optional<Date> endDate, std::optional<bool> pinfold, std::optional<bool> killRunningProcess,
    std::optional<bool> isEnabled, std::optional<QMElevationStatus> elevationStatus,
    std::optional<QMPinfoldingPolicy> pinfoldingPolicy, std::optional<bool> canSelfApprove)
    : policyId_(std::move(policyId)),
      organizationId_(std::move(organizationId)),
      policyName_(std::move(policyName)),
      applicationId_(std::move(applicationId)),
      applicationName_(std::move(applicationName)),
      actionId_(actionId),
      schedule_(std::move(schedule)),
      deviceTypes_(std::move(deviceTypes)),
      policyType_(std::move(policyType)),
      monitorOnly_(monitorOnly),
      logAction_(logAction),
      appVer_(appVer),
      users_(std::move(users)),
      deviceSerialNumbers_(std::move(deviceSerialNumbers)),
      endDate_(endDate),
      pinfold_(pinfold),
      killRunningProcess_(killRunningProcess),
      isEnabled_(isEnabled),
      elevationStatus_(elevationStatus),
      pinfoldingPolicy_(std::move(pinfoldingPolicy)),
      canSelfApprove_(canSelfApprove) {}

// Arguments match by position. Neighbours such as pinfold, killRunningProcess and isEnabled share
// a type, so swapping two of them still compiles and gives a wrong policy. An end date that is
// empty or unreadable becomes no end date rather than an error.
QMApplicationPolicy::QMApplicationPolicy(const QMApiApplicationPolicy& policy)
    : QMApplicationPolicy(policy.policyId, policy.organizationId, policy.policyName, policy.applicationId,
                          policy.applicationName, policy.actionId, policy.schedule,
                          QMPolicyUtils::parseFilesystemPolicyStringArray(policy.deviceType),
                          policy.policyType, policy.monitorOnly, policy.logAction, policy.appVer,
                          policy.users, policy.deviceSerialNumbers, serverDate(policy.endDate),
                          policy.pinfold, policy.killRunningProcess, policy.isEnabled, policy.elevationStatus,
                          policy.advPFPolicy, policy.canSelfApprove) {}

bool QMApplicationPolicy::isDefaultPolicy() const {
    // Built once, on the first call. A text without hyphens, in braces or with a trailing space
    // does not match.
    static const std::string allZeroIdentifier = "00000000-0000-0000-0000-000000000000";
    return applicationId_ == allZeroIdentifier;
}

}  // namespace qm
