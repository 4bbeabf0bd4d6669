#pragma once

#include <utility>

#include "shared/foundation/RWLock.h"

namespace qm {

// One stored field of a component behind its own read-write lock. A change
// in place runs under the exclusive lock, so concurrent changes never lose
// one another.
template <class T>
class RWLockValue {
  public:
    explicit RWLockValue(T wrappedValue = T{}) : value_(std::move(wrappedValue)) {}
    RWLockValue(const RWLockValue&) = delete;
    RWLockValue& operator=(const RWLockValue&) = delete;

    T wrappedValue() const {
        RWLock::ReadGuard guard(rwLock_);
        return value_;
    }
    void setWrappedValue(T value) {
        RWLock::WriteGuard guard(rwLock_);
        value_ = std::move(value);
    }
    // change(T&) runs with the lock held: it must not touch this wrapper.
    template <class F>
    void modify(F&& change) {
        RWLock::WriteGuard guard(rwLock_);
        std::forward<F>(change)(value_);
    }

    operator T() const { return wrappedValue(); }
    RWLockValue& operator=(T value) {
        setWrappedValue(std::move(value));
        return *this;
    }

  private:
    mutable RWLock rwLock_;
    T value_;
};

}  // namespace qm
