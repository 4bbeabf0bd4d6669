#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/foundation/RWLock.h"
#include "shared/models/QMExclusion.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

struct QMExclusionPathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

// The exclusions in force, grouped by process path.
using QMExclusionsByPath =
    std::unordered_map<std::string, std::vector<QMExclusion>, QMExclusionPathHash, std::equal_to<>>;

// The processes the server tells the agent to leave alone, kept in memory
// for the event monitors' checks and in the policy store ("ExclusionItem")
// so they hold from the agent's start.
class ExclusionsPersistentStorage : public CoreDataBaseStorage {
  public:
    ExclusionsPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                                std::shared_ptr<QMStoreOperationQueue> queue);

    QMExclusionsByPath exclusions() const;

    // Replaces the in-memory exclusions by the stored ones; a stored item of
    // an unknown type or with an absent text is skipped. Raises QMStoreError
    // and then keeps the exclusions as they were.
    virtual void fetch();
    // Replaces the in-memory exclusions at once and queues the replacement of
    // the stored ones; returns without waiting.
    virtual void setExclusions(QMExclusionsByPath exclusions);

    // True when an exclusion of exactly this path, of this type and for every
    // user or for this one holds. Safe from any number of threads.
    bool isExcluded(std::string_view path, QMExclusionType type, std::string_view username) const;

    // The queued write of setExclusions: replaces every stored item in one
    // transaction, so a failure keeps the previous items.
    static void storeExclusions(const QMExclusionsByPath& exclusions, QMStoreContext& context);

  private:
    // Lookups from the monitors' threads share it; replacements take it alone.
    mutable RWLock exclusionsLock_;
    QMExclusionsByPath exclusions_;
};

}  // namespace qm
