#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/network-control/PolicyNetworkConnectionInfo.h"
#include "agent/network-control/PolicyNetworkPinfoldingInfo.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/QMValueCache.h"
#include "shared/foundation/QMWildcardPredicate.h"
#include "shared/models/QMIPAddress.h"
#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMServiceTagItem.h"
#include "shared/policy/PolicyDecision.h"

namespace qm {

// The network access policies and service tags in memory, and the one
// question asked of them: may a confined process reach a host. Each
// collection is guarded by its own concurrent queue: reads are plain sync
// blocks, writes sync barriers, so readers run side by side and never see a
// half-applied change.
class NetworkPoliciesInternalStorage {
  public:
    static constexpr int64_t cacheCostLimit = 50'000'000;

    NetworkPoliciesInternalStorage();

    const DispatchQueue& policiesQueue() const { return policiesQueue_; }
    const DispatchQueue& serviceTagsQueue() const { return serviceTagsQueue_; }

    // Takes the service tag barrier, then the policy one, never both at once;
    // empties the decision caches.
    void setPolicies(std::vector<QMNetworkAccessPolicy> policies, std::vector<QMServiceTagItem> serviceTags);

    // The bodies below run on serviceTagsQueue(), the writers as barriers.
    void replaceServiceTags(const std::vector<QMServiceTagItem>& serviceTags);
    // Returns the added items that were new to their tag.
    std::vector<QMServiceTagItem> applyServiceTagChanges(const std::vector<QMServiceTagItem>& removed,
                                                         const std::vector<QMServiceTagItem>& added);
    // The highest tag item id of an item from this API source; 0 when none.
    int64_t lastServiceTagItemId(const std::string& apiSource) const;

    bool hasPoliciesOrServiceTags() const;
    std::vector<QMNetworkAccessPolicy> policies() const;

    // Empties both decision caches: every change of what the answers are
    // computed from calls it, the confinement rules in the application
    // policies included.
    void removeAllDecisions();

    // `port` is -1 when the endpoint's port is not a number; `flowDomain` the
    // remote host name, possibly empty.
    bool isPinfoldedConnectionAllowed(const PolicyDecision& policyDecision, const std::string& hostname,
                                      int64_t port, const std::string& flowDomain);

  private:
    // An item with its pattern compiled once, when it joins its set.
    struct HeldItem {
        QMServiceTagItem item;
        std::optional<QMWildcardPredicate> pattern;
    };
    // The items of one tag in insertion order, each at most once.
    struct TagItems {
        std::vector<HeldItem> items;
        std::unordered_set<QMServiceTagItem> members;

        bool append(const QMServiceTagItem& item);
    };
    // The connection's texts, case-folded only when a pattern asks for them.
    struct Connection;

    bool evaluatePinfoldedConnection(const PolicyDecision& policyDecision, Connection& connection,
                                     int64_t port) const;
    bool matchesServiceTag(const std::string& tagId, Connection& connection) const;

    const DispatchQueue policiesQueue_;
    const DispatchQueue serviceTagsQueue_;
    QMValueCache<PolicyNetworkConnectionInfo, PolicyDecision> policyDecisionCache_;
    QMValueCache<PolicyNetworkPinfoldingInfo, bool> pinfoldingPolicyDecisionCache_;
    std::vector<QMNetworkAccessPolicy> policies_;
    std::unordered_map<std::string, TagItems> serviceTags_;
};

}  // namespace qm
