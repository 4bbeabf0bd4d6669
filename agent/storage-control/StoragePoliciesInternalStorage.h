#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/application-control/BasicFileInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "shared/foundation/QMValueCache.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMStoragePolicy.h"
#include "shared/policy/PolicyDecision.h"

namespace qm {

// The key of one storage decision: who touched which file how, and
// everything about the file's device that the policies look at, so that
// another device at the same path never inherits an answer.
struct PolicyStorageFileInfo {
    std::string filePath;
    std::string username;
    std::string processPath;
    QMEventActionType filesystemEventType = QMEventActionType::none;
    std::optional<std::string> driveType;
    std::optional<std::string> driveSerialNumber;
    bool isEncrypted = false;
    bool isNetwork = false;
    bool isDir = false;

    PolicyStorageFileInfo(const BasicFileInfo& fileInfo, QMEventActionType eventType);

    bool operator==(const PolicyStorageFileInfo&) const = default;
    size_t hashValue() const;
};

struct PolicyStorageFileInfoHash {
    size_t operator()(const PolicyStorageFileInfo& key) const { return key.hashValue(); }
};

// The storage policies in force and the decisions taken from them. A
// decision is cached until the answers it rests on may have changed: the
// policies are replaced, a volume comes or goes, or a policy's expiry passes.
// Each of these raises a generation and empties the cache in one barrier
// block, and a decision is cached only when the generation it was taken
// under is still current, so no answer from before a change outlives it.
// The stale-decisions handler then empties what was cached downstream.
class StoragePoliciesInternalStorage {
  public:
    explicit StoragePoliciesInternalStorage(std::shared_ptr<Clock> clock = currentClock());
    ~StoragePoliciesInternalStorage();
    StoragePoliciesInternalStorage(const StoragePoliciesInternalStorage&) = delete;
    StoragePoliciesInternalStorage& operator=(const StoragePoliciesInternalStorage&) = delete;

    // Decisions are read in plain blocks and the list replaced in barriers.
    const DispatchQueue& policiesQueue() const { return policiesQueue_; }

    // What storage control decides for the access; the implicit permit when
    // no policy applies. Never called from a block of the policies queue.
    PolicyDecision getPolicyDecision(const BasicFileInfo& fileInfo, QMEventActionType filesystemEventType);

    // Replaces the policies and drops every cached decision, in one barrier
    // block; writes nothing.
    void setStoragePolicies(std::vector<QMStoragePolicy> policies);
    std::vector<QMStoragePolicy> storagePolicies() const;
    bool hasStoragePolicies() const;

    // Drops every cached decision and tells the stale-decisions handler.
    void invalidateDecisions();
    // Tells the stale-decisions handler that answers given so far may be
    // wrong now.
    void announceStaleDecisions() const;
    void setStaleDecisionsHandler(std::function<void()> handler);

    // Raised by every change that makes cached answers stale.
    uint64_t generation() const { return generation_.load(); }

  private:
    std::optional<PolicyDecision> decisionOf(const QMStoragePolicy& policy, const BasicFileInfo& fileInfo,
                                             QMEventActionType eventType,
                                             std::chrono::system_clock::time_point now) const;
    // In a barrier block.
    void dropDecisions();
    void scheduleExpiry();
    void expiryPassed();

    const std::shared_ptr<Clock> clock_;
    const DispatchQueue policiesQueue_;
    QMValueCache<PolicyStorageFileInfo, PolicyDecision, PolicyStorageFileInfoHash> policyDecisionCache_;
    std::vector<QMStoragePolicy> storagePolicies_;
    std::atomic<uint64_t> generation_{0};
    RWLockValue<std::function<void()>> staleDecisionsHandler_;
    const DispatchSourceTimer expiryTimer_;
};

}  // namespace qm
