#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qm::dispatch_detail {

// A block as a queue keeps it: move-only, with room inside for the captures
// of a typical block (a few shared pointers and the completion handed on with
// them, as a content filter's flow block has), so submitting one does not
// allocate. Larger captures go to the heap. With this room a queued node
// fills two cache lines exactly.
class InlineBlock {
  public:
    static constexpr std::size_t kInlineBytes = 80;

    InlineBlock() noexcept = default;

    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, InlineBlock>) explicit InlineBlock(F&& work) {
        using T = std::decay_t<F>;
        if constexpr (fitsInline<T>()) {
            ::new (static_cast<void*>(storage_)) T(std::forward<F>(work));
            ops_ = &inlineOps<T>;
        } else {
            ::new (static_cast<void*>(storage_)) T*(new T(std::forward<F>(work)));
            ops_ = &heapOps<T>;
        }
    }

    InlineBlock(InlineBlock&& other) noexcept { take(other); }
    InlineBlock& operator=(InlineBlock&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    InlineBlock(const InlineBlock&) = delete;
    InlineBlock& operator=(const InlineBlock&) = delete;
    ~InlineBlock() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->invoke(storage_); }

    // Destroys the captures now.
    void reset() noexcept {
        if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
    }

  private:
    struct Ops {
        void (*invoke)(void* storage);
        void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
        void (*destroy)(void* storage) noexcept;
    };

    template <class T>
    static constexpr bool fitsInline() {
        return sizeof(T) <= kInlineBytes && alignof(T) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<T>;
    }

    template <class T>
    static constexpr Ops inlineOps{
        [](void* storage) { (*std::launder(static_cast<T*>(storage)))(); },
        [](void* from, void* to) noexcept {
            T* source = std::launder(static_cast<T*>(from));
            ::new (to) T(std::move(*source));
            source->~T();
        },
        [](void* storage) noexcept { std::launder(static_cast<T*>(storage))->~T(); },
    };
    template <class T>
    static T*& heapPointer(void* storage) {
        return *std::launder(static_cast<T**>(storage));
    }
    template <class T>
    static constexpr Ops heapOps{
        [](void* storage) { (*heapPointer<T>(storage))(); },
        [](void* from, void* to) noexcept { ::new (to) T*(heapPointer<T>(from)); },
        [](void* storage) noexcept { delete heapPointer<T>(storage); },
    };

    void take(InlineBlock& other) noexcept {
        if (!other.ops_) return;
        other.ops_->move(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

}  // namespace qm::dispatch_detail
