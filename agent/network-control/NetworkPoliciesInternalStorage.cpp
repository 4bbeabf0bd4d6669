/*
 * Holds network access policies and service tags and decides whether a pinfolded connection is
 * allowed. Policies and tags each have a concurrent queue: readers enter it side by side, and
 * setPolicies writes behind a barrier. A question goes to the decision cache first; on a miss the
 * policy's rules are tried against the service tags they name, then, if none applied, the tag
 * named by the policy's id, and the result is cached. The helpers that read or change the tags do
 * not enter the queue themselves, so they must be called from within it.
 */
#include "agent/network-control/NetworkPoliciesInternalStorage.h"

#include <algorithm>
#include <utility>

#include "shared/foundation/QMCaseFolding.h"
#include "shared/models/QMPinfoldingPolicy.h"

namespace qm {

// The remote side of one question, with forms that are costly to make kept for reuse across rules.
// The views point into the caller's strings, which must outlive it. The folded texts are filled in
// on first use without a lock, so an instance belongs to a single call.
struct NetworkPoliciesInternalStorage::Connection {
    Connection(std::string_view hostname, std::string_view flowDomain)
        : hostname(hostname), flowDomain(flowDomain), address(QMIPAddress::parse(hostname)) {}

    std::string_view hostname;
    std::string_view flowDomain;
    // Empty when the host name is not an IP address; matching then goes by text.
    std::optional<QMIPAddress> address;

    const std::string& foldedHostname() {
        if (!foldedHostname_) foldedHostname_ = caseFolded(hostname);
        return *foldedHostname_;
    }
    const std::string& foldedFlowDomain() {
        if (!foldedFlowDomain_) foldedFlowDomain_ = caseFolded(flowDomain);
        return *foldedFlowDomain_;
    }

  private:
    std::optional<std::string> foldedHostname_;
    std::optional<std::string> foldedFlowDomain_;
};

NetworkPoliciesInternalStorage::NetworkPoliciesInternalStorage()
    : policiesQueue_("com.quillmark.agent.network-handler.network-policy-decision-queue",
                     DispatchQueue::Kind::concurrent, QualityOfService::userInitiated),
      serviceTagsQueue_("com.quillmark.agent.network-handler.service-tags-decision-queue",
                        DispatchQueue::Kind::concurrent, QualityOfService::userInitiated),
      policyDecisionCache_("com.quillmark.agent.network-handler.policy-decision-queue", cacheCostLimit),
      pinfoldingPolicyDecisionCache_("com.quillmark.agent.network-handler.pinfolding-policy-decision-queue",
                                     cacheCostLimit) {}

// members tells duplicates, items keeps the order and the ready-made wildcard patterns, so the two
// must change together. A duplicate changes neither and gives false.
bool NetworkPoliciesInternalStorage::TagItems::append(const QMServiceTagItem& item) {
    if (!members.insert(item).second) return false;
    HeldItem held{item, std::nullopt};
    if (item.value().containsWildcard()) held.pattern.emplace(item.value().item());
    items.push_back(std::move(held));
    return true;
}

void NetworkPoliciesInternalStorage::setPolicies(std::vector<QMNetworkAccessPolicy> policies,
                                                 std::vector<QMServiceTagItem> serviceTags) {
    // The barrier returns once the replacement is done, so capturing the arguments by reference is
    // sound.
    serviceTagsQueue_.syncBarrier([&] { replaceServiceTags(serviceTags); });
    policiesQueue_.syncBarrier([&] { policies_ = std::move(policies); });
    removeAllDecisions();
}

void NetworkPoliciesInternalStorage::replaceServiceTags(const std::vector<QMServiceTagItem>& serviceTags) {
    serviceTags_.clear();
    for (const auto& item : serviceTags) serviceTags_[item.tagId()].append(item);
}

// Needs a caller already inside a barrier on serviceTagsQueue_, and leaves cached decisions alone.
// Removals go first, so an item can be removed and added again in one call. Returns the added
// items that were new, without duplicates.
std::vector<QMServiceTagItem> NetworkPoliciesInternalStorage::applyServiceTagChanges(
    const std::vector<QMServiceTagItem>& removed, const std::vector<QMServiceTagItem>& added) {
    for (const auto& removal : removed) {
        const auto found = serviceTags_.find(removal.tagId());
        if (found == serviceTags_.end()) continue;
        auto& set = found->second;
        // A removal points at its target with relatedTagItemId, not with its own id: one with id 9
        // and related id 7 removes item 7 of the same tag and source.
        const auto removes = [&](const HeldItem& held) {
            return held.item.tagItemId() == removal.relatedTagItemId() &&
                   held.item.tagId() == removal.tagId() && held.item.apiSource() == removal.apiSource();
        };
        // Done before the items go, as their values are needed here. An entry left in members
        // would make append refuse the same item later.
        for (const auto& held : set.items)
            if (removes(held)) set.members.erase(held.item);
        std::erase_if(set.items, removes);
    }
    std::vector<QMServiceTagItem> stored;
    for (const auto& item : added)
        if (serviceTags_[item.tagId()].append(item)) stored.push_back(item);
    return stored;
}

// Gives 0 when no item of that source is held.
int64_t NetworkPoliciesInternalStorage::lastServiceTagItemId(const std::string& apiSource) const {
    int64_t last = 0;
    for (const auto& [tagId, set] : serviceTags_)
        for (const auto& held : set.items)
            if (held.item.apiSource() == apiSource) last = std::max(last, held.item.tagItemId());
    return last;
}

bool NetworkPoliciesInternalStorage::hasPoliciesOrServiceTags() const {
    if (policiesQueue_.sync([&] { return !policies_.empty(); })) return true;
    return serviceTagsQueue_.sync([&] { return !serviceTags_.empty(); });
}

std::vector<QMNetworkAccessPolicy> NetworkPoliciesInternalStorage::policies() const {
    return policiesQueue_.sync([&] { return policies_; });
}

void NetworkPoliciesInternalStorage::removeAllDecisions() {
    policyDecisionCache_.removeAll();
    pinfoldingPolicyDecisionCache_.removeAll();
}

bool NetworkPoliciesInternalStorage::isPinfoldedConnectionAllowed(const PolicyDecision& policyDecision,
                                                                  const std::string& hostname, int64_t port,
                                                                  const std::string& flowDomain) {
    auto key = PolicyNetworkPinfoldingInfo::make(policyDecision, hostname, flowDomain, port);
    if (const auto cached = pinfoldingPolicyDecisionCache_[key]) return *cached;
    Connection connection(hostname, flowDomain);
    const bool allowed =
        serviceTagsQueue_.sync([&] { return evaluatePinfoldedConnection(policyDecision, connection, port); });
    pinfoldingPolicyDecisionCache_.insert(key, allowed);
    return allowed;
}

// A matching deny wins wherever it stands in the list; otherwise the last matching rule decides.
// With a permit for port 443 followed by a deny for all ports, both naming a matching tag, port
// 443 is refused: the permit is remembered, then the deny returns false.
bool NetworkPoliciesInternalStorage::evaluatePinfoldedConnection(const PolicyDecision& policyDecision,
                                                                 Connection& connection, int64_t port) const {
    if (policyDecision.pinfoldingPolicy) {
        std::optional<QMPinfoldingAction> remembered;
        for (const auto& rule : policyDecision.pinfoldingPolicy->pfNetworkPolicy()) {
            if (rule.port() != QMPinfoldingNetworkPolicy::allPorts && rule.port() != port) continue;
            if (!matchesServiceTag(rule.server().value(), connection)) continue;
            if (rule.action() == QMPinfoldingAction::deny) return false;
            remembered = rule.action();
        }
        if (remembered) return *remembered == QMPinfoldingAction::permit;
    }
    // Reached when there is no pinfolding policy or none of its rules matched.
    return matchesServiceTag(policyDecision.policyId, connection);
}

// One matching item is enough, and an unknown tag matches nothing. Text items are compared with
// the flow domain, the others with the host's address or name.
bool NetworkPoliciesInternalStorage::matchesServiceTag(const std::string& tagId,
                                                       Connection& connection) const {
    const auto found = serviceTags_.find(tagId);
    if (found == serviceTags_.end()) return false;
    for (const auto& held : found->second.items) {
        const auto& value = held.item.value();
        if (value.type() == QMServiceTagItemValueType::text) {
            // A wildcard is tried on the folded text, but a plain item must be equal character for
            // character: "Example.com" does not match "example.com".
            if (held.pattern ? held.pattern->evaluateFolded(connection.foldedFlowDomain())
                             : connection.flowDomain == value.item())
                return true;
        } else if (value.address() && connection.address) {
            // With an address on both sides this settles the item; it is not tried again as text.
            if (value.address()->contains(*connection.address)) return true;
        } else if (held.pattern ? held.pattern->evaluateFolded(connection.foldedHostname())
                                : connection.hostname == value.item()) {
            return true;
        }
    }
    return false;
}

}  // namespace qm
