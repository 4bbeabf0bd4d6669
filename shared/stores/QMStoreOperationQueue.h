#pragma once

#include <functional>

#include "platform/dispatch/DispatchQueue.h"

namespace qm {

// The one queue of a store: every storage of the store adds its writes here,
// and they run one at a time, in the order they were added, on a worker
// thread. Other parts of the agent add their own operations to keep that
// order. Shared by the holder and its storages through a shared_ptr.
class QMStoreOperationQueue {
  public:
    QMStoreOperationQueue();

    // Returns at once. An operation that throws is logged and the queue goes
    // on with the next one.
    void addOperation(std::function<void()> operation) const;
    // Waits until every operation added before the call has run. Never call
    // it from an operation of this queue: it would wait for itself.
    void waitUntilAllOperationsAreFinished() const;

  private:
    DispatchQueue queue_;
};

}  // namespace qm
