/*
 * Sorts incoming service tags by transaction type, applies them to the in-memory storage and
 * queues the matching store writes. Tag changes run as barriers on the storage's tag queue, and
 * the decision caches are emptied after them. Without a store the handler works on memory alone.
 */
#include "agent/network-control/NetworkPolicyHandler.h"

#include <utility>

#include "shared/models/QMTransactionType.h"

namespace qm {
namespace {

// Drops `remove` and `unknown` items alike: a full set has nothing earlier to remove from.
std::vector<QMServiceTagItem> addedItems(std::vector<QMServiceTagItem> serviceTags) {
    std::erase_if(serviceTags, [](const QMServiceTagItem& item) {
        return item.transactionTypeId() != QMTransactionType::add;
    });
    return serviceTags;
}

}  // namespace

// The database may be null, as `store()` checks it; the storage is used unchecked and must not be.
NetworkPolicyHandler::NetworkPolicyHandler(std::shared_ptr<PolicyDatabase> policyDatabase,
                                           std::shared_ptr<NetworkPoliciesInternalStorage> storage,
                                           CurrentApiSource currentApiSource)
    : policyDatabase_(std::move(policyDatabase)),
      networkPolicyInternalStorage_(std::move(storage)),
      currentApiSource_(std::move(currentApiSource)) {}

std::shared_ptr<NetworkPolicyPersistentStorage> NetworkPolicyHandler::store() const {
    return policyDatabase_ ? policyDatabase_->networkStorage() : nullptr;
}

void NetworkPolicyHandler::setNetworkPolicies(std::vector<QMNetworkAccessPolicy> policies,
                                              std::vector<QMServiceTagItem> serviceTags,
                                              bool isFromDatabase) {
    auto kept = addedItems(std::move(serviceTags));
    // The policies are moved only when they came from the store; otherwise they are copied,
    // because the store write below still needs them.
    networkPolicyInternalStorage_->setPolicies(isFromDatabase ? std::move(policies) : policies, kept);
    if (isFromDatabase) return;
    // One transaction: a failed insert keeps what the store held, instead of
    // leaving it empty until the next download.
    if (const auto storage = store()) storage->replaceAll(std::move(policies), std::move(kept));
}

void NetworkPolicyHandler::setServiceTags(std::vector<QMServiceTagItem> serviceTags) {
    auto kept = addedItems(std::move(serviceTags));
    auto& memory = *networkPolicyInternalStorage_;
    memory.serviceTagsQueue().syncBarrier([&] { memory.replaceServiceTags(kept); });
    // Must follow the barrier: caches emptied before it could be refilled from the old tags.
    memory.removeAllDecisions();
    if (const auto storage = store()) storage->replaceAllServiceTags(std::move(kept));
}

bool NetworkPolicyHandler::updateServiceTags(const std::vector<QMServiceTagItem>& serviceTags) {
    std::vector<QMServiceTagItem> added;
    std::vector<QMServiceTagItem> removed;
    for (const auto& item : serviceTags) {
        switch (item.transactionTypeId()) {
            case QMTransactionType::add:
                added.push_back(item);
                break;
            case QMTransactionType::remove:
                removed.push_back(item);
                break;
            case QMTransactionType::unknown:
                break;
        }
    }
    // Returning here leaves memory, caches and store untouched.
    if (added.empty() && removed.empty()) return false;

    const auto storage = store();
    // The write runs later, so the lambda owns a copy of `removed`.
    if (storage && !removed.empty())
        storage->enqueueWrite([removed](QMStoreContext& context) {
            NetworkPolicyPersistentStorage::removeServiceTags(removed, context);
        });
    auto& memory = *networkPolicyInternalStorage_;
    // Only items new to their tag come back, so re-adding a held item queues no insert, yet the
    // caches are emptied and the result is true.
    auto stored =
        memory.serviceTagsQueue().syncBarrier([&] { return memory.applyServiceTagChanges(removed, added); });
    memory.removeAllDecisions();
    if (storage && !stored.empty())
        storage->enqueueWrite([stored = std::move(stored)](QMStoreContext& context) {
            NetworkPolicyPersistentStorage::appendServiceTags(stored, context);
        });
    return true;
}

int64_t NetworkPolicyHandler::getLastServiceTagItemId() const {
    // Read before entering the queue, so the callback does not run inside its block.
    const std::string apiSource = currentApiSource_();
    const auto& memory = *networkPolicyInternalStorage_;
    return memory.serviceTagsQueue().sync([&] { return memory.lastServiceTagItemId(apiSource); });
}

}  // namespace qm
