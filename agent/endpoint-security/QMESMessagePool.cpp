#include "agent/endpoint-security/QMESMessagePool.h"

#include <array>
#include <atomic>
#include <utility>

namespace qm {
namespace {

constexpr bool kPooled = QMESMessagePool::kReusesBlocks;
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 8;  // blocks of 64 to 512 bytes; larger ones come from the heap

struct Block {
    Block* next;
};

// Blocks given back, from any thread. Threads only push single blocks and
// take the whole stack, so a block cannot come back while a push looks at it.
struct alignas(64) ReturnedBlocks {
    std::atomic<Block*> top{nullptr};
};

// Never destroyed: messages may be let go of while statics are destroyed.
std::array<ReturnedBlocks, kClasses>& returned() {
    static auto& stacks = *new std::array<ReturnedBlocks, kClasses>();
    return stacks;
}

void push(std::size_t sizeClass, Block* block) {
    std::atomic<Block*>& top = returned()[sizeClass].top;
    block->next = top.load(std::memory_order_relaxed);
    while (!top.compare_exchange_weak(block->next, block, std::memory_order_release,
                                      std::memory_order_relaxed)) {
    }
}

// Trivially destructible, so it can still be used after the flusher below
// has run at thread exit.
struct ThreadCache {
    std::array<Block*, kClasses> blocks{};
    bool registered = false;  // this thread's flusher exists
    bool gone = false;        // the thread is exiting: nothing is cached any more
};
constinit thread_local ThreadCache tlsCache;

struct ThreadCacheFlusher {
    ~ThreadCacheFlusher() {
        tlsCache.gone = true;
        for (std::size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass)
            for (Block* block = std::exchange(tlsCache.blocks[sizeClass], nullptr); block;)
                push(sizeClass, std::exchange(block, block->next));
    }
};
thread_local ThreadCacheFlusher tlsFlusher;

ThreadCache& threadCache() {
    ThreadCache& cache = tlsCache;
    if (!cache.registered) {
        cache.registered = true;
        static_cast<void>(&tlsFlusher);  // constructs it, so it runs at thread exit
    }
    return cache;
}

}  // namespace

void* QMESMessagePool::allocate(std::size_t bytes) {
    const std::size_t sizeClass = (bytes + kGrain - 1) / kGrain - 1;
    if (!kPooled || bytes == 0 || sizeClass >= kClasses) return ::operator new(bytes);
    ThreadCache& cache = threadCache();
    if (cache.gone) return ::operator new((sizeClass + 1) * kGrain);
    Block*& cached = cache.blocks[sizeClass];
    if (!cached) cached = returned()[sizeClass].top.exchange(nullptr, std::memory_order_acquire);
    if (Block* block = cached) {
        cached = block->next;
        return block;
    }
    return ::operator new((sizeClass + 1) * kGrain);
}

void QMESMessagePool::deallocate(void* block, std::size_t bytes) noexcept {
    const std::size_t sizeClass = (bytes + kGrain - 1) / kGrain - 1;
    if (!kPooled || bytes == 0 || sizeClass >= kClasses) {
        ::operator delete(block);
        return;
    }
    push(sizeClass, static_cast<Block*>(block));
}

}  // namespace qm
