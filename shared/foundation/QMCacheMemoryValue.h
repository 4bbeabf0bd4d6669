#pragma once

#include <concepts>
#include <cstdint>

namespace qm {

// A value that reports its approximate size in bytes: its cost in a cache.
// Records either derive from this interface or give a member of the same
// name; booleans cost 1 and 64-bit integers 8.
class QMCacheMemoryValue {
  public:
    virtual ~QMCacheMemoryValue() = default;
    virtual int64_t valueInMemorySize() const = 0;
};

template <class T>
concept CacheMemoryValue = std::same_as<T, bool> || std::same_as<T, int64_t> || requires(const T& value) {
    { value.valueInMemorySize() } -> std::convertible_to<int64_t>;
};

template <CacheMemoryValue T>
int64_t valueInMemorySize(const T& value) {
    if constexpr (std::same_as<T, bool>) {
        return 1;
    } else if constexpr (std::same_as<T, int64_t>) {
        return 8;
    } else {
        return value.valueInMemorySize();
    }
}

}  // namespace qm
