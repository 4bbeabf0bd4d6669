#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/policy/PolicyDecision.h"

namespace qm {

class NetworkPoliciesInternalStorage;

// Network control's verdict on a destination under an application's
// confinement: whether its network rules (and service tags) let the
// connection through. Asked by several flows at once.
class NetworkPinfoldingJudge {
  public:
    virtual ~NetworkPinfoldingJudge() = default;

    // `hostname` is the endpoint's address text, `flowDomain` the flow's
    // remote host name (possibly empty), `port` -1 when the endpoint has none.
    virtual bool isPinfoldedConnectionAllowed(const PolicyDecision& policyDecision,
                                              const std::string& hostname, const std::string& flowDomain,
                                              int64_t port) = 0;
};

// The agent's judge: the network policy store, which caches its answers per
// decision, host, domain and port.
class StoredNetworkPinfoldingJudge final : public NetworkPinfoldingJudge {
  public:
    explicit StoredNetworkPinfoldingJudge(std::shared_ptr<NetworkPoliciesInternalStorage> networkPolicies);

    bool isPinfoldedConnectionAllowed(const PolicyDecision& policyDecision, const std::string& hostname,
                                      const std::string& flowDomain, int64_t port) override;

  private:
    const std::shared_ptr<NetworkPoliciesInternalStorage> networkPolicies_;
};

}  // namespace qm
