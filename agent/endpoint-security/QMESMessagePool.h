#pragma once

#include <cstddef>
#include <new>

#include "platform/root/AddressSanitizer.h"

namespace qm {

// Memory for the wrappers of delivered messages (the wrapper of the raw
// message, the typed message and their shared counts). A message is made on
// its client's delivery thread and let go of on whichever thread answered it:
// from the heap, each such free lands in the delivery thread's arena, under
// the lock that thread takes for its next message. Here a block goes back to
// a stack its size shares with every thread, and a thread that makes
// messages takes that whole stack into a cache of its own once its cache is
// empty. Blocks are kept for the next messages, not given back to the heap:
// they never outnumber the most messages held at one time, plus what other
// threads hold in their caches. Builds with AddressSanitizer use the heap
// alone (see kReusesBlocks).
class QMESMessagePool {
  public:
    // A block kept for reuse is never freed, so AddressSanitizer could not
    // tell a use of a message after its last release: its builds take every
    // block from the heap.
    static constexpr bool kReusesBlocks = !kAddressSanitizer;

    static void* allocate(std::size_t bytes);
    static void deallocate(void* block, std::size_t bytes) noexcept;
};

// For std::allocate_shared.
template <class T>
struct QMESMessageAllocator {
    using value_type = T;

    QMESMessageAllocator() = default;
    template <class U>
    QMESMessageAllocator(const QMESMessageAllocator<U>&) noexcept {}

    // Blocks come from plain operator new: nothing in them may need more.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned type in a pooled block");

    T* allocate(std::size_t count) { return static_cast<T*>(QMESMessagePool::allocate(count * sizeof(T))); }
    void deallocate(T* block, std::size_t count) noexcept {
        QMESMessagePool::deallocate(block, count * sizeof(T));
    }

    template <class U>
    bool operator==(const QMESMessageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace qm
