#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMSharedSlot.h"
#include "shared/stores/QMStoreOperationQueue.h"

namespace qm {

// The holder of one store: its one operation queue, which every storage of
// the store shares, and the container of its last successful load.
class QMDatabase {
  public:
    QMDatabase();
    virtual ~QMDatabase();
    QMDatabase(const QMDatabase&) = delete;
    QMDatabase& operator=(const QMDatabase&) = delete;

    const std::shared_ptr<QMStoreOperationQueue>& persistentContainerQueue() const { return queue_; }
    // None until a load succeeds. Safe to read while a load replaces it.
    std::shared_ptr<QMPersistentContainer> persistentContainer() const { return container_->load(); }
    void setPersistentContainer(std::shared_ptr<QMPersistentContainer> container) {
        container_->store(std::move(container));
    }

    // Opens the store of the model `name` at the file `url` and returns at
    // once; completion(success) runs later on a worker thread. A writable
    // store's folder is created (0755) when missing. A failure logs
    // "Storage Manager: Error creating storage. " + the reason and keeps the
    // previous container.
    virtual void loadStore(const std::string& name, const std::string& url, bool readOnly,
                           std::function<void(bool)> completion);

  private:
    std::shared_ptr<QMStoreOperationQueue> queue_;
    // Shared with a load in flight, which may finish after the holder is gone.
    std::shared_ptr<QMSharedSlot<QMPersistentContainer>> container_;
};

}  // namespace qm
