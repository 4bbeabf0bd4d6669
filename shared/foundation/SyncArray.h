#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "shared/foundation/RWLock.h"

namespace qm {

// An array behind its own read-write lock; each operation holds the lock for
// its whole run. Predicates and closures run with the lock held and must not
// call the same array. Indexes other than those of element() must lie within
// the array; one outside it throws std::out_of_range.
template <class T>
class SyncArray {
  public:
    SyncArray() = default;
    SyncArray(const SyncArray&) = delete;
    SyncArray& operator=(const SyncArray&) = delete;

    int64_t count() const {
        RWLock::ReadGuard guard(rwLock_);
        return static_cast<int64_t>(array_.size());
    }
    bool isEmpty() const {
        RWLock::ReadGuard guard(rwLock_);
        return array_.empty();
    }

    // Nothing for any index outside the array.
    std::optional<T> element(int64_t index) const {
        RWLock::ReadGuard guard(rwLock_);
        if (!isValidLocked(index)) return std::nullopt;
        return array_[static_cast<size_t>(index)];
    }
    // Writing nothing leaves the array as it was.
    void setElement(int64_t index, std::optional<T> value) {
        if (!value) return;
        RWLock::WriteGuard guard(rwLock_);
        array_.at(static_cast<size_t>(index)) = std::move(*value);
    }
    // change(std::optional<T>&) sees the element (nothing outside the array)
    // under the exclusive lock; a value left in it replaces the element.
    template <class F>
    void modifyElement(int64_t index, F&& change) {
        RWLock::WriteGuard guard(rwLock_);
        const bool valid = isValidLocked(index);
        std::optional<T> element =
            valid ? std::optional<T>(array_[static_cast<size_t>(index)]) : std::nullopt;
        std::forward<F>(change)(element);
        if (element && valid) array_[static_cast<size_t>(index)] = std::move(*element);
    }

    void append(T element) {
        RWLock::WriteGuard guard(rwLock_);
        array_.push_back(std::move(element));
    }
    // With cleanup, the array is emptied first, in the same lock section.
    void append(const std::vector<T>& contentsOf, bool cleanup) {
        RWLock::WriteGuard guard(rwLock_);
        if (cleanup) array_.clear();
        array_.insert(array_.end(), contentsOf.begin(), contentsOf.end());
    }
    // Takes up to elementsCount elements off the front.
    std::vector<T> prefixAndRemove(int64_t elementsCount) {
        RWLock::WriteGuard guard(rwLock_);
        if (elementsCount <= 0) return {};
        if (static_cast<uint64_t>(elementsCount) >= array_.size()) return std::exchange(array_, {});
        const auto end = array_.begin() + elementsCount;
        std::vector<T> prefix(std::make_move_iterator(array_.begin()), std::make_move_iterator(end));
        array_.erase(array_.begin(), end);
        return prefix;
    }
    void insert(const std::vector<T>& contentsOf, int64_t at) {
        RWLock::WriteGuard guard(rwLock_);
        if (at < 0 || static_cast<uint64_t>(at) > array_.size())
            throw std::out_of_range("SyncArray insert index");
        array_.insert(array_.begin() + at, contentsOf.begin(), contentsOf.end());
    }
    void removeAt(int64_t index) {
        RWLock::WriteGuard guard(rwLock_);
        if (!isValidLocked(index)) throw std::out_of_range("SyncArray remove index");
        array_.erase(array_.begin() + index);
    }
    template <class Predicate>
    void removeWhere(Predicate&& where) {
        RWLock::WriteGuard guard(rwLock_);
        std::erase_if(array_, std::forward<Predicate>(where));
    }
    void removeAll() {
        RWLock::WriteGuard guard(rwLock_);
        array_.clear();
    }
    template <class Predicate>
    bool containsWhere(Predicate&& where) const {
        RWLock::ReadGuard guard(rwLock_);
        for (const T& element : array_) {
            if (where(element)) return true;
        }
        return false;
    }
    template <class F>
    void forEach(F&& body) const {
        RWLock::ReadGuard guard(rwLock_);
        for (const T& element : array_) body(element);
    }
    std::vector<T> getArray() const {
        RWLock::ReadGuard guard(rwLock_);
        return array_;
    }

  private:
    bool isValidLocked(int64_t index) const {
        return index >= 0 && static_cast<uint64_t>(index) < array_.size();
    }

    mutable RWLock rwLock_;
    std::vector<T> array_;
};

}  // namespace qm
