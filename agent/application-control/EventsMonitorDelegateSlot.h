#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agent/application-control/EventsMonitorDelegate.h"
#include "shared/foundation/StripedRWLock.h"

namespace qm {

// A monitor's weak hold on its delegate, read by every deciding thread on
// every decision it reports. Locking the weak reference there would make all
// of them write the delegate's one reference count, and on many cores they
// would queue for its cache line. A call goes through a Use instead, which
// counts itself only on its thread's stripe of the slot's lock and reaches
// the delegate through a plain pointer while its owner still holds it.
//
// The slot never keeps the delegate alive. Its owner lets it go in one of two
// ways: it replaces or clears it here first, and `set` returns only once the
// calls under way have returned, so none reaches it after that; or it merely
// drops its last reference, and no call starts once it has. An owner whose
// delegate may end while decisions are still being reported clears it first.
class EventsMonitorDelegateSlot {
  public:
    EventsMonitorDelegateSlot() = default;
    EventsMonitorDelegateSlot(const EventsMonitorDelegateSlot&) = delete;
    EventsMonitorDelegateSlot& operator=(const EventsMonitorDelegateSlot&) = delete;

    // The delegate for the calls of one report, if there is one: it is
    // neither replaced nor cleared while the Use lives. Not to be nested on
    // one thread, as the lock is not recursive.
    class Use {
      public:
        explicit Use(const EventsMonitorDelegateSlot& slot)
            : lock_(slot.lock_), delegate_(slot.owner_.expired() ? nullptr : slot.delegate_) {}

        explicit operator bool() const { return delegate_ != nullptr; }
        EventsMonitorDelegate* operator->() const { return delegate_; }

      private:
        std::shared_lock<StripedRWLock> lock_;
        EventsMonitorDelegate* const delegate_;
    };

    // Waits for the calls under way to the delegate it replaces.
    void set(std::weak_ptr<EventsMonitorDelegate> delegate) {
        // Let go outside the lock: the last reference may end the delegate,
        // whose destructor may clear this very slot.
        const std::shared_ptr<EventsMonitorDelegate> held = delegate.lock();
        const std::unique_lock lock(lock_);
        owner_ = std::move(delegate);
        delegate_ = held.get();
    }

    std::shared_ptr<EventsMonitorDelegate> get() const {
        const std::shared_lock lock(lock_);
        return owner_.lock();
    }

  private:
    mutable StripedRWLock lock_;
    std::weak_ptr<EventsMonitorDelegate> owner_;
    EventsMonitorDelegate* delegate_ = nullptr;
};

}  // namespace qm
