#pragma once

#include <functional>
#include <memory>

#include "shared/stores/CachedBaselineFile.h"
#include "shared/stores/QMDatabase.h"
#include "shared/stores/QMSharedSlot.h"

namespace qm {

class BaselineStorage;

// The holder of the baseline store ("CacheStorage.db"), which the agent's
// certificate-and-hash cache and the baseline scanner program share under
// the lock "QuillmarkBaselineDatabase".
class BaselineDB : public QMDatabase, public std::enable_shared_from_this<BaselineDB> {
  public:
    BaselineDB();
    ~BaselineDB() override;

    // None until the store has loaded.
    std::shared_ptr<BaselineStorage> baselineStorage() const { return baselineStorage_.load(); }

    // Loads the store read-write at its place and continues with
    // storeLoaded; the completion runs on a worker thread.
    void loadBaselineStore(std::function<void(bool)> completion);

    // After a load: on success builds the storage on the new container, with
    // the lock when its file can be opened. Then the completion with the
    // same success, in every case.
    void storeLoaded(bool success, const std::function<void(bool)>& completion);

    // The stored baseline; empty before the store has loaded. Throws what the
    // storage throws.
    CachedBaselineFiles fetchBaseline() const;

  private:
    QMSharedSlot<BaselineStorage> baselineStorage_;
};

}  // namespace qm
