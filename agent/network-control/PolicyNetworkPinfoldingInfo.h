#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "shared/policy/PolicyDecision.h"

namespace qm {

// The key of a cached confinement answer. Decisions take part by their own
// equality, so two decisions of one policy share answers whatever network
// rules they carry.
struct PolicyNetworkPinfoldingInfo {
    PolicyDecision pinfoldingPolicyDecision;
    std::string hostname;
    std::string flowDomain;
    int64_t port = 0;

    // Keeps of the decision only what its equality and hash read, so that a
    // lookup copies no confinement rules.
    static PolicyNetworkPinfoldingInfo make(const PolicyDecision& decision, std::string hostname,
                                            std::string flowDomain, int64_t port);

    bool operator==(const PolicyNetworkPinfoldingInfo& other) const;
    size_t hashValue() const;
};

}  // namespace qm

template <>
struct std::hash<qm::PolicyNetworkPinfoldingInfo> {
    size_t operator()(const qm::PolicyNetworkPinfoldingInfo& info) const noexcept { return info.hashValue(); }
};
