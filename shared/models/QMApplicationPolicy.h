/*
 * Holds one application control policy as plain values behind read accessors. An object comes
 * either from the long constructor or from the wire form, which is converted and passed on to that
 * same constructor. Afterwards only the pinfolding policy and the self-approval flag can be
 * replaced on their own; changing another value takes a new object or a whole assignment. Optional
 * members keep "not given" apart from false or empty text, so callers have to handle both cases.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMApplicationPolicySchedule.h"
#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// Declared only, to keep the wire header out of this one. Code that converts a wire policy must
// include the full definition itself.
struct QMApiApplicationPolicy;

// One application control policy: what to do with the files of one application, and when.
class QMApplicationPolicy {
  public:
    using Date = std::chrono::system_clock::time_point;

    // Only the last two arguments have defaults. Each optional before them must be passed, as
    // std::nullopt when there is no value, so that a caller decides on it knowingly.
    QMApplicationPolicy(std::string policyId, std::optional<std::string> organizationId,
                        std::string policyName, std::string applicationId, std::string applicationName,
                        QMPolicyActionIdStr actionId, std::vector<QMApplicationPolicySchedule> schedule,
                        std::vector<std::string> deviceTypes, std::string policyType,
                        QMMonitorOnly monitorOnly, bool logAction, int64_t appVer,
                        std::optional<std::string> users, std::optional<std::string> deviceSerialNumbers,
                        std::optional<Date> endDate, std::optional<bool> pinfold,
                        std::optional<bool> killRunningProcess, std::optional<bool> isEnabled,
                        std::optional<QMElevationStatus> elevationStatus,
                        std::optional<QMPinfoldingPolicy> pinfoldingPolicy = std::nullopt,
                        std::optional<bool> canSelfApprove = std::nullopt);

    // Field by field from the wire form, except that the device types are the wire's lines, the end
    // date is the wire's text read as a server time, and the pinfolding policy is "advPFPolicy".
    explicit QMApplicationPolicy(const QMApiApplicationPolicy& policy);

    // The accessors that return references point into this object. Such a reference must not
    // outlive the policy, so calling one on a temporary and keeping the result leaves it dangling.
    const std::string& policyId() const { return policyId_; }
    const std::optional<std::string>& organizationId() const { return organizationId_; }
    const std::string& policyName() const { return policyName_; }
    const std::string& applicationId() const { return applicationId_; }
    const std::string& applicationName() const { return applicationName_; }
    QMPolicyActionIdStr actionId() const { return actionId_; }
    const std::vector<QMApplicationPolicySchedule>& schedule() const { return schedule_; }
    const std::vector<std::string>& deviceTypes() const { return deviceTypes_; }
    const std::string& policyType() const { return policyType_; }
    QMMonitorOnly monitorOnly() const { return monitorOnly_; }
    bool logAction() const { return logAction_; }
    int64_t appVer() const { return appVer_; }
    const std::optional<std::string>& users() const { return users_; }
    const std::optional<std::string>& deviceSerialNumbers() const { return deviceSerialNumbers_; }
    // No value covers both an empty wire text and one that could not be read as a server time; the
    // two cannot be told apart here.
    const std::optional<Date>& endDate() const { return endDate_; }
    // In a condition, an optional<bool> tests whether a value is present, not whether it is true:
    // a stored false still passes `if (policy.pinfold())`. Compare with true or use value_or to
    // ask for the value. The same holds for the other optional flags.
    std::optional<bool> pinfold() const { return pinfold_; }
    std::optional<bool> killRunningProcess() const { return killRunningProcess_; }
    std::optional<bool> isEnabled() const { return isEnabled_; }
    std::optional<QMElevationStatus> elevationStatus() const { return elevationStatus_; }
    const std::optional<QMPinfoldingPolicy>& pinfoldingPolicy() const { return pinfoldingPolicy_; }
    // Passing std::nullopt clears the policy. A reference obtained earlier from pinfoldingPolicy()
    // shows the new value, since it refers to this same member.
    void setPinfoldingPolicy(std::optional<QMPinfoldingPolicy> value) {
        pinfoldingPolicy_ = std::move(value);
    }
    std::optional<bool> canSelfApprove() const { return canSelfApprove_; }
    void setCanSelfApprove(std::optional<bool> value) { canSelfApprove_ = value; }

    // Whether this is the computer's default policy: its application identifier is the all-zero
    // UUID text, compared exactly.
    bool isDefaultPolicy() const;

  private:
    // The order here is the order of initialization; keep the constructor's initializer list in
    // step with it when adding a member.
    std::string policyId_;
    std::optional<std::string> organizationId_;
    std::string policyName_;
    std::string applicationId_;
    std::string applicationName_;
    QMPolicyActionIdStr actionId_;
    std::vector<QMApplicationPolicySchedule> schedule_;
    std::vector<std::string> deviceTypes_;
    std::string policyType_;
    QMMonitorOnly monitorOnly_;
    bool logAction_;
    int64_t appVer_;
    std::optional<std::string> users_;
    std::optional<std::string> deviceSerialNumbers_;
    std::optional<Date> endDate_;
    std::optional<bool> pinfold_;
    std::optional<bool> killRunningProcess_;
    std::optional<bool> isEnabled_;
    std::optional<QMElevationStatus> elevationStatus_;
    std::optional<QMPinfoldingPolicy> pinfoldingPolicy_;
    std::optional<bool> canSelfApprove_;
};

}  // namespace qm
