/*
 * Passes the confinement question on to the network policy store, of which it holds shared
 * ownership, so the store lives at least as long as the judge.
 */
#include "agent/pinfolding/NetworkPinfoldingJudge.h"

#include <utility>

#include "agent/network-control/NetworkPoliciesInternalStorage.h"

namespace qm {

StoredNetworkPinfoldingJudge::StoredNetworkPinfoldingJudge(
    std::shared_ptr<NetworkPoliciesInternalStorage> networkPolicies)
    : networkPolicies_(std::move(networkPolicies)) {}

bool StoredNetworkPinfoldingJudge::isPinfoldedConnectionAllowed(const PolicyDecision& policyDecision,
                                                                const std::string& hostname,
                                                                const std::string& flowDomain, int64_t port) {
    // The store takes the port before the flow domain, the reverse of this method's order.
    return networkPolicies_->isPinfoldedConnectionAllowed(policyDecision, hostname, port, flowDomain);
}

}  // namespace qm
