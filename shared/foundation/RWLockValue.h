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
    // read(const T&) runs with the read lock held, on the value where it is
    // kept, and its result is returned: a part of the value read without a
    // copy of the whole. It must not touch this wrapper.
    template <class F>
    auto read(F&& read) const {
        RWLock::ReadGuard guard(rwLock_);
        return std::forward<F>(read)(std::as_const(value_));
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
