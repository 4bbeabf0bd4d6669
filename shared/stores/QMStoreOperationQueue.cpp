/*
 * Runs a store's operations one after another on a serial dispatch queue and logs the exception of
 * one that fails.
 */
#include "shared/stores/QMStoreOperationQueue.h"

#include <exception>

#include "shared/base/Logger.h"

namespace qm {

QMStoreOperationQueue::QMStoreOperationQueue()
    : queue_("com.quillmark.agent.stores.operation-queue", DispatchQueue::Kind::serial) {}

void QMStoreOperationQueue::addOperation(std::function<void()> operation) const {
    queue_.async([operation = std::move(operation)] {
        try {
            operation();
        } catch (const std::exception& error) {
            Logger::shared()->error("Storage Manager: " + std::string(error.what()));
        }
    });
}

void QMStoreOperationQueue::waitUntilAllOperationsAreFinished() const {
    // On a serial queue this empty block gets its turn only after everything added earlier.
    queue_.sync([] {});
}

}  // namespace qm
