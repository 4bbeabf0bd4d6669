#include "shared/models/QMNetworkAccessPolicy.h"

namespace qm {

QMPortRange QMPortRange::fromJSON(const QMJSONObject& json) {
    const auto minPort = json.required<int64_t>("minPort");
    const auto maxPort = json.required<int64_t>("maxPort");
    return QMPortRange(minPort, maxPort);
}

QMNetworkAccessRuleLocation QMNetworkAccessRuleLocation::fromJSON(const QMJSONObject& json) {
    const auto type = json.required<QMNetworkAccessRuleLocationType>("type");
    auto value = json.optional<std::string>("value");
    auto id = json.optional<std::string>("id");
    return QMNetworkAccessRuleLocation(type, std::move(value), std::move(id));
}

QMNetworkAccessRule QMNetworkAccessRule::fromJSON(const QMJSONObject& json) {
    const auto type = json.required<QMNetworkAccessRuleType>("type");
    auto locations = json.required<std::vector<QMNetworkAccessRuleLocation>>("locations");
    auto portRanges = json.required<std::vector<QMPortRange>>("portRanges");
    return QMNetworkAccessRule(type, std::move(locations), std::move(portRanges));
}

QMNetworkAccessPolicy::QMNetworkAccessPolicy(std::string networkAccessPolicyId, std::string name,
                                             QMPolicyActionId policyActionId,
                                             std::vector<QMNetworkAccessRule> rules)
    : networkAccessPolicyId_(std::move(networkAccessPolicyId)),
      name_(std::move(name)),
      policyActionId_(policyActionId),
      rules_(std::move(rules)),
      protocolType_(QMNetworkProtocol::tcpudp),
      status_(QMNetworkStatus::disabled) {}

QMNetworkAccessPolicy QMNetworkAccessPolicy::fromJSON(const QMJSONObject& json) {
    QMNetworkAccessPolicy policy;
    policy.networkAccessPolicyId_ = json.required<std::string>("networkAccessPolicyId");
    policy.name_ = json.required<std::string>("name");
    policy.policyActionId_ = json.required<QMPolicyActionId>("policyActionId");
    policy.rules_ = json.required<std::vector<QMNetworkAccessRule>>("rules");
    policy.protocolType_ = json.required<QMNetworkProtocol>("protocol");
    policy.status_ = json.optional<QMNetworkStatus>("status");
    return policy;
}

}  // namespace qm
