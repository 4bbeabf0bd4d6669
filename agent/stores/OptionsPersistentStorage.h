#pragma once

#include <memory>

#include "agent/core/Options.h"
#include "shared/foundation/RWLock.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// The options of the last check-in, in memory and as one "OptionsItem" of the policy store, so that
// they hold again from the agent's start.
class OptionsPersistentStorage : public CoreDataBaseStorage {
  public:
    OptionsPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                             std::shared_ptr<QMStoreOperationQueue> queue);

    // Loads the first stored record; an empty store changes nothing. Raises QMStoreError and then
    // keeps the options as they were.
    void fetch();
    // Replaces the options at once and queues the replacement of the stored record.
    void setOptions(Options options);
    Options getOptions() const;

    // The queued write: replaces the stored record in one transaction, so a failure keeps the
    // previous one.
    static void storeOptions(const Options& options, QMStoreContext& context);

  private:
    mutable RWLock lock_;
    Options options_;
};

}  // namespace qm
