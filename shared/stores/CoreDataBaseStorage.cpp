/*
 * Passes a write body to the container, either at once on the view or background path, or later as
 * an operation of the shared queue.
 */
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

CoreDataBaseStorage::CoreDataBaseStorage(std::shared_ptr<QMPersistentContainer> container,
                                         std::shared_ptr<QMStoreOperationQueue> queue)
    : persistentContainer_(std::move(container)), persistentContainerQueue_(std::move(queue)) {}

CoreDataBaseStorage::~CoreDataBaseStorage() = default;

void CoreDataBaseStorage::performOnViewContext(const std::function<void(QMStoreContext&)>& body) const {
    persistentContainer_->writeOnView(body);
}

void CoreDataBaseStorage::performOnBackgroundContext(const std::function<void(QMStoreContext&)>& body) const {
    persistentContainer_->write(body);
}

void CoreDataBaseStorage::enqueueWrite(std::function<void(QMStoreContext&)> body) const {
    // The capture copies the container pointer on the calling thread, so the operation can still
    // run after the storage is gone.
    persistentContainerQueue_->addOperation(
        [container = persistentContainer_, body = std::move(body)] { container->write(body); });
}

}  // namespace qm
