#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace qm {

// A cached value type that names a `Probe`, a light stand-in for a lookup
// value (views of its identity fields), and hashes and matches one as it
// would an equal value: caches of its handles are then asked with a probe,
// and a lookup builds no value.
template <class T>
concept ProbedCacheValue = requires(const T& value, const typename T::Probe& probe) {
    { T::hashOf(probe) } -> std::convertible_to<std::size_t>;
    { value.matches(probe) } -> std::convertible_to<bool>;
};

// A handle to one shared cache value, as a set of values holds it: handles are
// equal when their values are (not when they point to the same instance), and
// hash and cost as their values do. A hit hands back the stored instance, so a
// monitor writes its cells in place.
template <class T>
class SharedCacheValue {
  public:
    explicit SharedCacheValue(std::shared_ptr<T> value) : value_(std::move(value)) {}

    template <class... Args>
    static SharedCacheValue make(Args&&... args) {
        return SharedCacheValue(std::make_shared<T>(std::forward<Args>(args)...));
    }

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_.get(); }
    const std::shared_ptr<T>& pointer() const noexcept { return value_; }

    bool operator==(const SharedCacheValue& other) const {
        return value_ == other.value_ || *value_ == *other.value_;
    }
    // Constrained through U, not T: clang 14 looks up T::Probe as soon as the
    // class is made, for values that have none.
    template <class Probe, class U = T>
    requires ProbedCacheValue<U> && std::same_as<Probe, typename U::Probe>
    bool operator==(const Probe& probe) const { return value_->matches(probe); }
    std::size_t hashValue() const { return value_->hashValue(); }
    int64_t valueInMemorySize() const { return value_->valueInMemorySize(); }

  private:
    std::shared_ptr<T> value_;
};

}  // namespace qm

template <class T>
struct std::hash<qm::SharedCacheValue<T>> {
    std::size_t operator()(const qm::SharedCacheValue<T>& value) const { return value.hashValue(); }
};

template <qm::ProbedCacheValue T>
struct std::hash<qm::SharedCacheValue<T>> {
    using is_transparent = void;
    std::size_t operator()(const qm::SharedCacheValue<T>& value) const { return value.hashValue(); }
    std::size_t operator()(const typename T::Probe& probe) const { return T::hashOf(probe); }
};
