#pragma once

#include <memory>
#include <utility>

#include "platform/root/ProcessWide.h"

namespace qm {

// A shared pointer that one thread replaces while others read it: a store's
// container, a holder's storages. Readers get their own reference, so what
// they hold stays alive however often the slot is replaced behind them.
// Some slots are read on every launch by every deciding thread, and are
// replaced a handful of times in the program's life: a read writes only
// memory of its own thread, through the per-thread readers ProcessWide gives
// its slots, instead of the one reference count all readers would share.
// As there, a pointer read here counts in use_count() only the copies made
// on its thread, and a weak_ptr made from it expires once the slot is
// replaced and those copies are gone.
template <class T>
class QMSharedSlot {
  public:
    QMSharedSlot() = default;
    QMSharedSlot(const QMSharedSlot&) = delete;
    QMSharedSlot& operator=(const QMSharedSlot&) = delete;

    std::shared_ptr<T> load() const { return value_.get(); }

    // The previous value may be the last reference: it is let go after the
    // slot's locks.
    void store(std::shared_ptr<T> value) { value_.exchange(std::move(value)); }

  private:
    static std::shared_ptr<T> empty() { return nullptr; }

    mutable ProcessWide<T> value_{&empty};
};

}  // namespace qm
