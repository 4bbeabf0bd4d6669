#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace qm {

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
