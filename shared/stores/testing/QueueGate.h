#pragma once

#include <condition_variable>
#include <mutex>

#include "shared/stores/QMStoreOperationQueue.h"

namespace qm::test {

// Holds a store's queue until opened, so a test acts between a call and its queued write.
class QueueGate {
  public:
    explicit QueueGate(QMStoreOperationQueue& queue) {
        queue.addOperation([this] {
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [this] { return open_; });
        });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace qm::test
