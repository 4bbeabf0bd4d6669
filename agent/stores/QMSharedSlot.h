#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "shared/foundation/StripedRWLock.h"

namespace qm {

// A shared pointer that one thread replaces while others read it: a store's
// container, a holder's storages. Readers get their own reference, so what
// they hold stays alive however often the slot is replaced behind them.
// Some slots are read on every launch by every deciding thread, and are
// replaced a handful of times in the program's life: readers share a striped
// lock, so they do not write one cache line that all of them contend for.
template <class T>
class QMSharedSlot {
  public:
    QMSharedSlot() = default;
    QMSharedSlot(const QMSharedSlot&) = delete;
    QMSharedSlot& operator=(const QMSharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::shared_lock lock(lock_);
        return value_;
    }

    void store(std::shared_ptr<T> value) {
        std::shared_ptr<T> previous;
        {
            std::unique_lock lock(lock_);
            previous = std::exchange(value_, std::move(value));
        }
        // The previous value may be the last reference: it goes outside the lock.
    }

  private:
    mutable StripedRWLock lock_;
    std::shared_ptr<T> value_;
};

}  // namespace qm
