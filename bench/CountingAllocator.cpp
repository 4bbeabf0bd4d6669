// The benchmark program's operator new and delete: the C allocator's, counted
// while the calling thread is inside `counted` (bench/BenchLatencies.h), so
// that bench/instruction-counts can give allocations per operation. Sanitizer
// builds keep the sanitizer's own, which checks every release.

#include <cstdlib>
#include <new>

#include "bench/BenchLatencies.h"
#include "platform/root/AddressSanitizer.h"

#if !QM_ADDRESS_SANITIZER && !defined(__SANITIZE_THREAD__)

namespace {

using qm::benchmarks::CountedCalls;

// Counts the attempt before making it, so a failed allocation is counted too.
void* allocate(std::size_t size) {
    if (CountedCalls::counting) CountedCalls::allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request takes
    // one byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (CountedCalls::counting) CountedCalls::allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
    // = 128. Zero stays zero and is replaced by one alignment unit below.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
    throw std::bad_alloc();
}

// Memory from malloc and from aligned_alloc both goes back through free, so one function serves
// every form of delete.
void release(void* memory) noexcept {
    // Deleting null is legal and releases nothing, so it leaves the count alone.
    if (!memory) return;
    if (CountedCalls::counting) CountedCalls::frees.fetch_add(1, std::memory_order_relaxed);
    std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// The exception has to be caught here, since one leaving a noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}

void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
// The size is not needed, as free finds the block from its address alone.
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}
// Called by the language when a constructor throws inside a nothrow new expression.
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}

#endif
