#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/network-control/NetworkPoliciesInternalStorage.h"
#include "agent/stores/PolicyDatabase.h"

namespace qm {

// Puts downloaded network policies and service tags where the network
// decisions read them. It writes nothing to the policy store yet: after a
// restart the tag cursor falls back to -1 and everything is downloaded anew.
class NetworkPolicyHandler {
  public:
    // The API source of the server the agent talks to now.
    using CurrentApiSource = std::function<std::string()>;

    NetworkPolicyHandler(std::shared_ptr<PolicyDatabase> policyDatabase,
                         std::shared_ptr<NetworkPoliciesInternalStorage> storage,
                         CurrentApiSource currentApiSource);

    void setNetworkPolicies(std::vector<QMNetworkAccessPolicy> policies,
                            std::vector<QMServiceTagItem> serviceTags, bool isFromDatabase);
    // Replaces every service tag.
    void setServiceTags(std::vector<QMServiceTagItem> serviceTags);
    // Applies an incremental tag answer: an added tag replaces the stored one
    // with its identifier and source; a removal takes away the stored tag its
    // related identifier names. True when anything changed.
    bool updateServiceTags(const std::vector<QMServiceTagItem>& serviceTags);
    // The highest tag identifier held for the current API source; -1 when none.
    std::int64_t getLastServiceTagItemId() const;

    const std::shared_ptr<NetworkPoliciesInternalStorage>& networkPolicyInternalStorage() const {
        return networkPolicyInternalStorage_;
    }

  private:
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const std::shared_ptr<NetworkPoliciesInternalStorage> networkPolicyInternalStorage_;
    const CurrentApiSource currentApiSource_;
};

}  // namespace qm
