#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMServiceTagItem.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// The network access policies and service tags read back from the store.
struct NetworkPolicies {
    std::vector<QMNetworkAccessPolicy> policies;  // in the stored order
    std::vector<QMServiceTagItem> serviceTags;
};

// The rows of a network access policy and its parts, as read from the store.
struct NetworkAccessRuleLocationItem {
    std::int64_t type = 0;
    std::optional<std::string> value;
    std::optional<std::string> id;
};
struct PortRangeItem {
    std::int64_t minPort = 0;
    std::int64_t maxPort = 0;
};
struct NetworkAccessRuleItem {
    std::int64_t type = 0;
    std::vector<NetworkAccessRuleLocationItem> accessRuleLocations;
    std::vector<PortRangeItem> portRanges;
};
struct NetworkAccessPolicyItem {
    std::int64_t index = 0;
    std::optional<std::string> name;
    std::optional<std::string> networkAccessPolicyId;
    std::int64_t policyActionId = 0;
    std::vector<NetworkAccessRuleItem> networkAccessRules;

    // The row's own attributes, for log lines.
    std::string description() const;
};

// Keeps network control's policies and service tags in the policy store, so
// that they are enforced again from the start after a restart. It holds no
// copy: network control keeps the working one.
//
// The context operations work in the write context of an operation their
// caller queued (enqueueWrite) and save it; they log their failures and never
// throw, and after a failure the context must be dropped. The replacements
// queue one operation that removes and appends in one transaction, so that a
// failure keeps what the store held before.
class NetworkPolicyPersistentStorage : public CoreDataBaseStorage {
  public:
    using CoreDataBaseStorage::CoreDataBaseStorage;

    // Throws QMStoreError when the store cannot be read; rows that do not
    // convert are logged and left out.
    NetworkPolicies fetchNetworkPolicies() const;

    // Policies keep their place in the list as their index.
    static void appendNetworkPolicies(const std::vector<QMNetworkAccessPolicy>& policies,
                                      QMStoreContext& context);
    // A tag without an API source is kept with the empty text, and read back with it.
    static void appendServiceTags(const std::vector<QMServiceTagItem>& serviceTags, QMStoreContext& context);
    // Each removal item names in its related tag item id the stored tag it
    // removes, with the same tag id and API source (the empty text for none).
    static void removeServiceTags(const std::vector<QMServiceTagItem>& removals, QMStoreContext& context);
    // The same for one item, without saving.
    static void removeServiceTag(const QMServiceTagItem& removal, QMStoreContext& context);
    static void removeAllServiceTags(QMStoreContext& context);
    // Every policy and every service tag.
    static void removeAll(QMStoreContext& context);

    // Queued: the policies and service tags replaced by these.
    void replaceAll(std::vector<QMNetworkAccessPolicy> policies,
                    std::vector<QMServiceTagItem> serviceTags) const;
    // Queued: the service tags alone replaced by these.
    void replaceAllServiceTags(std::vector<QMServiceTagItem> serviceTags) const;

    // The model of a row: none when its id or name is missing or its action is
    // not an action code. Rules of an unknown type and locations of an unknown
    // type or without a value are left out.
    static std::optional<QMNetworkAccessPolicy> networkAccessPolicy(const NetworkAccessPolicyItem& item);
};

}  // namespace qm
