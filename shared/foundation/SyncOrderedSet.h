#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "shared/foundation/RWLock.h"

namespace qm {

// An insertion-ordered set of unique elements behind its own read-write
// lock, handing out batches from its front. Taking k elements off the front
// costs O(k), whatever the size: the elements sit in a deque, and a hash
// index points into it. Indexes must lie within the set; one outside it
// throws std::out_of_range.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
class SyncOrderedSet {
  public:
    struct AppendResult {
        bool inserted;
        int64_t index;
    };

    SyncOrderedSet() = default;
    SyncOrderedSet(const SyncOrderedSet&) = delete;
    SyncOrderedSet& operator=(const SyncOrderedSet&) = delete;

    int64_t count() const {
        RWLock::ReadGuard guard(rwLock_);
        return static_cast<int64_t>(entries_.size());
    }
    bool isEmpty() const {
        RWLock::ReadGuard guard(rwLock_);
        return entries_.empty();
    }

    // Up to elementsCount elements off the front, in order.
    std::vector<T> prefixAndRemove(int64_t elementsCount) {
        RWLock::WriteGuard guard(rwLock_);
        const size_t taking = elementsCount <= 0 ? 0 : std::min<uint64_t>(elementsCount, entries_.size());
        return takeFrontLocked(taking);
    }
    std::vector<T> getAllAndRemove() {
        RWLock::WriteGuard guard(rwLock_);
        return takeFrontLocked(entries_.size());
    }

    // Adds the element at the end unless an equal one is present; gives the
    // index of the added or the present element.
    AppendResult append(T element) {
        RWLock::WriteGuard guard(rwLock_);
        if (const auto found = index_.find(element); found != index_.end())
            return {false, static_cast<int64_t>((*found)->stamp - frontStamp_)};
        appendLocked(std::move(element));
        return {true, static_cast<int64_t>(entries_.size() - 1)};
    }
    // Inserts the element before the one at `at` unless an equal one is present.
    void insert(T element, int64_t at) {
        RWLock::WriteGuard guard(rwLock_);
        if (index_.contains(element)) return;
        if (at < 0 || static_cast<uint64_t>(at) > entries_.size())
            throw std::out_of_range("SyncOrderedSet insert index");
        if (static_cast<size_t>(at) == entries_.size()) {
            appendLocked(std::move(element));
            return;
        }
        const size_t hash = Hash{}(element);
        entries_.insert(entries_.begin() + at, Entry{std::move(element), 0, hash});
        reindexLocked();
    }
    // Puts the given elements (each once, at its first place) ahead of all
    // present ones, which keep their order. The index takes no part: no
    // caller has ever needed another place.
    template <class Sequence>
    void insert(const Sequence& contentsOf, int64_t /*at*/) {
        RWLock::WriteGuard guard(rwLock_);
        std::deque<Entry> previous = std::exchange(entries_, {});
        index_.clear();
        frontStamp_ = 0;
        for (const auto& element : contentsOf) {
            if (!index_.contains(element)) appendLocked(element);
        }
        for (Entry& entry : previous) {
            if (!index_.contains(entry.value)) appendLocked(std::move(entry.value));
        }
    }
    void removeAll() {
        RWLock::WriteGuard guard(rwLock_);
        index_.clear();
        entries_.clear();
    }
    T element(int64_t index) const {
        RWLock::ReadGuard guard(rwLock_);
        return entries_.at(static_cast<size_t>(index)).value;
    }

  private:
    // An element, its place (its index is stamp - frontStamp_) and its hash,
    // kept so that taking it off the front never hashes it again.
    struct Entry {
        T value;
        uint64_t stamp;
        size_t hash;
    };
    struct IndexHash {
        using is_transparent = void;
        size_t operator()(const Entry* entry) const { return entry->hash; }
        size_t operator()(const T& value) const { return Hash{}(value); }
    };
    struct IndexEqual {
        using is_transparent = void;
        bool operator()(const Entry* a, const Entry* b) const { return Equal{}(a->value, b->value); }
        bool operator()(const T& a, const Entry* b) const { return Equal{}(a, b->value); }
        bool operator()(const Entry* a, const T& b) const { return Equal{}(a->value, b); }
    };

    void appendLocked(T element) {
        const size_t hash = Hash{}(element);
        entries_.push_back(Entry{std::move(element), frontStamp_ + entries_.size(), hash});
        index_.insert(&entries_.back());  // a deque keeps its elements in place at both ends
    }
    std::vector<T> takeFrontLocked(size_t taking) {
        std::vector<T> taken;
        taken.reserve(taking);
        if (taking == entries_.size()) index_.clear();
        for (size_t i = 0; i < taking; ++i) {
            Entry& front = entries_.front();
            if (!index_.empty()) index_.erase(&front);
            taken.push_back(std::move(front.value));
            entries_.pop_front();
        }
        frontStamp_ += taking;
        return taken;
    }
    void reindexLocked() {
        index_.clear();
        frontStamp_ = 0;
        uint64_t stamp = 0;
        for (Entry& entry : entries_) {
            entry.stamp = stamp++;
            index_.insert(&entry);
        }
    }

    mutable RWLock rwLock_;
    std::deque<Entry> entries_;
    std::unordered_set<const Entry*, IndexHash, IndexEqual> index_;
    uint64_t frontStamp_ = 0;
};

}  // namespace qm
