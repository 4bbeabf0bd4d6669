#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qm {

// One stored field held in an atomic cell (booleans, 64-bit integers and
// enumerations with integer codes), read and written with sequentially
// consistent ordering. A change in place is one atomic read-modify-write, so
// concurrent changes never lose one another.
template <class T>
class ManagedAtomicValue {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_enum_v<T>,
                  "ManagedAtomicValue holds booleans, 64-bit integers and enumerations");

  public:
    explicit ManagedAtomicValue(T wrappedValue = T{}) : value_(wrappedValue) {}
    ManagedAtomicValue(const ManagedAtomicValue&) = delete;
    ManagedAtomicValue& operator=(const ManagedAtomicValue&) = delete;

    T wrappedValue() const { return value_.load(); }
    void setWrappedValue(T value) { value_.store(value); }
    // change(T&) may run more than once when another thread wins the race.
    template <class F>
    void modify(F&& change) {
        T expected = value_.load();
        T desired;
        do {
            desired = expected;
            change(desired);
        } while (!value_.compare_exchange_weak(expected, desired));
    }

    operator T() const { return wrappedValue(); }
    ManagedAtomicValue& operator=(T value) {
        setWrappedValue(value);
        return *this;
    }

  private:
    std::atomic<T> value_;
};

}  // namespace qm
