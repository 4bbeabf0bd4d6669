#include "agent/network-control/NetworkPolicyHandler.h"

#include <algorithm>

#include "shared/models/QMTransactionType.h"

namespace qm {

NetworkPolicyHandler::NetworkPolicyHandler(std::shared_ptr<PolicyDatabase> policyDatabase,
                                           std::shared_ptr<NetworkPoliciesInternalStorage> storage,
                                           CurrentApiSource currentApiSource)
    : policyDatabase_(std::move(policyDatabase)),
      networkPolicyInternalStorage_(std::move(storage)),
      currentApiSource_(std::move(currentApiSource)) {}

void NetworkPolicyHandler::setNetworkPolicies(std::vector<QMNetworkAccessPolicy> policies,
                                              std::vector<QMServiceTagItem> serviceTags,
                                              bool /*isFromDatabase*/) {
    networkPolicyInternalStorage_->setContents({std::move(policies), std::move(serviceTags)});
}

void NetworkPolicyHandler::setServiceTags(std::vector<QMServiceTagItem> serviceTags) {
    networkPolicyInternalStorage_->modify([&](NetworkPoliciesInternalStorage::Contents& contents) {
        contents.serviceTags = std::move(serviceTags);
    });
}

bool NetworkPolicyHandler::updateServiceTags(const std::vector<QMServiceTagItem>& serviceTags) {
    return networkPolicyInternalStorage_->modify([&](NetworkPoliciesInternalStorage::Contents& contents) {
        bool changed = false;
        auto& stored = contents.serviceTags;
        for (const auto& tag : serviceTags) {
            const std::int64_t target = tag.transactionTypeId() == QMTransactionType::remove
                                            ? tag.relatedTagItemId()
                                            : tag.tagItemId();
            const auto sameTag = [&](const QMServiceTagItem& held) {
                return held.tagItemId() == target && held.apiSource() == tag.apiSource();
            };
            switch (tag.transactionTypeId()) {
                case QMTransactionType::add: {
                    const auto found = std::find_if(stored.begin(), stored.end(), sameTag);
                    if (found == stored.end()) {
                        stored.push_back(tag);
                    } else {
                        *found = tag;
                    }
                    changed = true;
                    break;
                }
                case QMTransactionType::remove: {
                    const auto before = stored.size();
                    std::erase_if(stored, sameTag);
                    changed = changed || stored.size() != before;
                    break;
                }
                case QMTransactionType::unknown:
                    break;
            }
        }
        return changed;
    });
}

std::int64_t NetworkPolicyHandler::getLastServiceTagItemId() const {
    const std::string source = currentApiSource_();
    std::int64_t highest = -1;
    for (const auto& tag : networkPolicyInternalStorage_->contents().serviceTags)
        if (tag.apiSource() == source) highest = std::max(highest, tag.tagItemId());
    return highest;
}

}  // namespace qm
