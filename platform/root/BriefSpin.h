#pragma once

#include <mutex>
#include <thread>

namespace qm {

// Tells the processor that the thread is spinning, so that a sibling
// hardware thread gets the core's resources and the loop leaves its
// speculation cheaply once the awaited write lands.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// Takes a lock that is held for a few hundred nanoseconds at a time: a thread
// that finds it taken looks again `looks` times before it blocks, since a
// sleep and the wake-up that ends it cost far longer than the holder keeps
// the lock, and two threads meeting there would otherwise pay a futex wait
// and wake each time.
inline std::unique_lock<std::mutex> lockBriefly(std::mutex& mutex, int looks = 64) {
    std::unique_lock lock(mutex, std::defer_lock);
    for (int look = 0; look < looks; ++look) {
        if (lock.try_lock()) return lock;
        cpuRelax();
    }
    lock.lock();
    return lock;
}

}  // namespace qm
