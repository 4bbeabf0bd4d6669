#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

namespace qm {

// The distinct members of one cache key. Most keys hold one member (one user,
// one hash), so the first sits inline and only a second one makes the hashed
// set of the others: a one-member set then costs no allocation of its own
// and no hash of its member, which is what every new decision's entry is.
// Equality decides membership; the value hash is asked only of a set with
// more than a few members, and must agree with equality as for any hashed set.
// Members are only ever added: a stored set is replaced whole, never changed.
template <class Value, class ValueHash>
class QMMemberSet {
  public:
    using Others = std::unordered_set<Value, ValueHash, std::equal_to<>>;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = const Value*;
        using reference = const Value&;

        const_iterator() = default;
        reference operator*() const { return atFirst_ ? *set_->first_ : *others_; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (atFirst_)
                atFirst_ = false;
            else
                ++others_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return atFirst_ == other.atFirst_ && others_ == other.others_;
        }

      private:
        friend class QMMemberSet;
        const_iterator(const QMMemberSet* set, bool atFirst, typename Others::const_iterator others)
            : set_(set), atFirst_(atFirst), others_(others) {}
        const QMMemberSet* set_ = nullptr;
        bool atFirst_ = false;
        typename Others::const_iterator others_{};
    };
    using iterator = const_iterator;

    std::size_t size() const noexcept { return first_ ? 1 + others_.size() : 0; }
    bool empty() const noexcept { return !first_; }
    const_iterator begin() const { return {this, first_.has_value(), others_.begin()}; }
    const_iterator end() const { return {this, false, others_.end()}; }

    // The member equal to the probe (compared as probe == member), or none.
    // A probe other than a Value needs a value hash that accepts it
    // (is_transparent) once the set has grown past a few members.
    template <class Probe>
    const Value* find(const Probe& probe) const {
        if (!first_) return nullptr;
        if (std::equal_to<>{}(probe, *first_)) return &*first_;
        if (others_.size() < kComparedInTurn) {
            for (const Value& member : others_)
                if (std::equal_to<>{}(probe, member)) return &member;
            return nullptr;
        }
        const auto found = others_.find(probe);
        return found == others_.end() ? nullptr : &*found;
    }
    template <class Probe>
    bool contains(const Probe& probe) const {
        return find(probe) != nullptr;
    }

    // The set's member when it holds just one.
    const Value* onlyMember() const noexcept { return first_ && others_.empty() ? &*first_ : nullptr; }
    QMMemberSet() = default;
    // The set of just this member.
    explicit QMMemberSet(Value&& member) : first_(std::move(member)) {}
    static QMMemberSet of(Value&& member) { return QMMemberSet(std::move(member)); }

    // Adds the value unless an equal member is held; whether it was added.
    bool insert(Value&& value) {
        if (contains(value)) return false;
        if (!first_)
            first_.emplace(std::move(value));
        else
            others_.insert(std::move(value));
        return true;
    }
    bool insert(const Value& value) { return insert(Value(value)); }

  private:
    // Up to this many members besides the first are compared in turn, which
    // costs less than hashing the probe.
    static constexpr std::size_t kComparedInTurn = 4;

    std::optional<Value> first_;
    Others others_;
};

}  // namespace qm
