#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/network-control/NetworkPoliciesInternalStorage.h"
#include "agent/stores/PolicyDatabase.h"

namespace qm {

// Keeps the network access policies and service tags current in memory and
// mirrors every change into the network policy store. Store writes are
// queued, not awaited.
class NetworkPolicyHandler {
  public:
    // The API source the tags of the server the agent talks to now carry.
    using CurrentApiSource = std::function<std::string()>;

    NetworkPolicyHandler(std::shared_ptr<PolicyDatabase> policyDatabase,
                         std::shared_ptr<NetworkPoliciesInternalStorage> storage,
                         CurrentApiSource currentApiSource);

    // Only `add` items are kept. Nothing is written back when both came from the store.
    void setNetworkPolicies(std::vector<QMNetworkAccessPolicy> policies,
                            std::vector<QMServiceTagItem> serviceTags, bool isFromDatabase);
    // Replaces every service tag with the `add` items of a full download.
    void setServiceTags(std::vector<QMServiceTagItem> serviceTags);
    // Applies incremental changes; `unknown` items are dropped. False only
    // when nothing was left to apply.
    bool updateServiceTags(const std::vector<QMServiceTagItem>& serviceTags);
    // Where the next incremental download starts: the highest tag item id of
    // the current API source, 0 when none is held.
    int64_t getLastServiceTagItemId() const;

    const std::shared_ptr<NetworkPoliciesInternalStorage>& networkPolicyInternalStorage() const {
        return networkPolicyInternalStorage_;
    }

  private:
    std::shared_ptr<NetworkPolicyPersistentStorage> store() const;

    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const std::shared_ptr<NetworkPoliciesInternalStorage> networkPolicyInternalStorage_;
    const CurrentApiSource currentApiSource_;
};

}  // namespace qm
