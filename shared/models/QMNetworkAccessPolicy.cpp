/*
 * Ties JSON keys to the private members of the policy classes and decodes each class by handing a
 * default-constructed record to the shared record decoder. Decoding nests: a policy holds rules,
 * and a rule holds locations and port ranges, each with its own table. The tables stand before the
 * functions that use them, because a template specialization must be declared before its first
 * use.
 */
#include "shared/models/QMNetworkAccessPolicy.h"

#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMPortRange> {
    using P = QMPortRange;
    // The private members can be named here because the class declares this specialization a
    // friend.
    static constexpr auto list = std::tuple{
        field("minPort", &P::minPort_),
        field("maxPort", &P::maxPort_),
    };
};

template <>
struct QMRecordFields<QMNetworkAccessRuleLocation> {
    using L = QMNetworkAccessRuleLocation;
    static constexpr auto list = std::tuple{
        field("type", &L::type_),
        field("value", &L::value_),
        field("id", &L::id_),
    };
};

template <>
struct QMRecordFields<QMNetworkAccessRule> {
    using R = QMNetworkAccessRule;
    static constexpr auto list = std::tuple{
        field("type", &R::type_),
        field("locations", &R::locations_),
        field("portRanges", &R::portRanges_),
    };
};

template <>
struct QMRecordFields<QMNetworkAccessPolicy> {
    using P = QMNetworkAccessPolicy;
    // Keys follow the member names except "protocol", which fills protocolType_.
    static constexpr auto list = std::tuple{
        field("networkAccessPolicyId", &P::networkAccessPolicyId_),
        field("name", &P::name_),
        field("policyActionId", &P::policyActionId_),
        field("rules", &P::rules_),
        field("protocol", &P::protocolType_),
        field("status", &P::status_),
    };
};

QMPortRange QMPortRange::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMPortRange());
}

QMNetworkAccessRuleLocation QMNetworkAccessRuleLocation::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMNetworkAccessRuleLocation());
}

QMNetworkAccessRule QMNetworkAccessRule::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMNetworkAccessRule());
}

// A policy built in code starts out disabled, whereas one decoded without "status" has no status
// at all.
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
    return recordFromJSON(json, QMNetworkAccessPolicy());
}

}  // namespace qm
