#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qm {

// A shared pointer that one thread replaces while others read it: a store's
// container, a holder's storages. Readers get their own reference, so what
// they hold stays alive however often the slot is replaced behind them.
template <class T>
class QMSharedSlot {
  public:
    QMSharedSlot() = default;
    QMSharedSlot(const QMSharedSlot&) = delete;
    QMSharedSlot& operator=(const QMSharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void store(std::shared_ptr<T> value) {
        std::shared_ptr<T> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(value_, std::move(value));
        }
        // The previous value may be the last reference: it goes outside the lock.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace qm
