#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/policy/PolicyUpdateResult.h"

namespace qm {

// The outcome of one policy lookup: the action, the policy and application
// that prescribed it, and how the caller is to carry it out. A plain value.
struct PolicyDecision {
    QMPolicyActionId policyActionId = QMPolicyActionId::none;
    std::string name;
    std::string applicationId;
    std::string policyId;
    std::string applicationName;
    QMEventActionType policyEventType = QMEventActionType::none;
    QMMonitorOnly monitorOnly = QMMonitorOnly::inherit;
    bool reportPolicyAudit = false;
    bool showNotification = false;
    QMElevationStatus elevationStatus = QMElevationStatus::doNotElevate;
    bool pinfold = false;
    std::optional<QMPinfoldingPolicy> pinfoldingPolicy;
    bool killRunningProcess = false;
    bool isSelfApprovalAllowed = false;

    // The cost a cached decision counts for each confinement file rule.
    static constexpr int64_t fileRuleRecordSize = sizeof(QMPinfoldingFilePolicy);

    // A permit that no policy gave: no name and no policy identifier.
    bool isImplicitPermit() const;

    // Only the action, name, application name, event type and policy
    // identifier take part: decisions are parts of cache keys, and the flags
    // follow from the policy those name.
    bool operator==(const PolicyDecision& other) const;
    size_t hashValue() const;

    // Its cost in a value cache: 120 plus its texts and confinement rules.
    int64_t valueInMemorySize() const;
};

}  // namespace qm

template <>
struct std::hash<qm::PolicyDecision> {
    size_t operator()(const qm::PolicyDecision& decision) const noexcept { return decision.hashValue(); }
};
