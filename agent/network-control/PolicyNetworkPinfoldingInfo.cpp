/*
 * Builds the key under which a confinement answer is cached, and compares and hashes it through
 * one list of fields. make fills the key; equality and hash then both go by the list in
 * QMRecordFields, which keeps the two in step.
 */
#include "agent/network-control/PolicyNetworkPinfoldingInfo.h"

#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<PolicyNetworkPinfoldingInfo> {
    using F = PolicyNetworkPinfoldingInfo;
    // A field added to the key has to be listed here too, or keys that differ only in it would
    // share one answer.
    static constexpr auto list = std::tuple{
        field(&F::pinfoldingPolicyDecision),
        field(&F::hostname),
        field(&F::flowDomain),
        field(&F::port),
    };
};

PolicyNetworkPinfoldingInfo PolicyNetworkPinfoldingInfo::make(const PolicyDecision& decision,
                                                              std::string hostname, std::string flowDomain,
                                                              int64_t port) {
    PolicyNetworkPinfoldingInfo info;
    // Copied field by field into a default decision: pinfoldingPolicy and applicationId keep their
    // defaults, so neither can tell two keys apart.
    info.pinfoldingPolicyDecision.policyActionId = decision.policyActionId;
    info.pinfoldingPolicyDecision.name = decision.name;
    info.pinfoldingPolicyDecision.applicationName = decision.applicationName;
    info.pinfoldingPolicyDecision.policyEventType = decision.policyEventType;
    info.pinfoldingPolicyDecision.policyId = decision.policyId;
    info.hostname = std::move(hostname);
    info.flowDomain = std::move(flowDomain);
    info.port = port;
    return info;
}

bool PolicyNetworkPinfoldingInfo::operator==(const PolicyNetworkPinfoldingInfo& other) const {
    return recordEqual(*this, other);
}

size_t PolicyNetworkPinfoldingInfo::hashValue() const {
    return recordHash(*this);
}

}  // namespace qm
