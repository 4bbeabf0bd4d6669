#pragma once

#include <atomic>

// The read side is the library's own inline code (it is written to be
// inlined into any program): entering and leaving a read section writes one
// word of the thread's own, on a cache line of its own, and nothing shared.
// Under the undefined-behaviour sanitizer the library's exported calls are
// used instead: the library places its readers at addresses short of the
// 128-byte alignment its header declares for them, which the sanitizer would
// report in the inlined code of every read section (harmless on x86-64, and
// not ours to mend).
#if !defined(_LGPL_SOURCE) && !defined(QM_SANITIZE_UNDEFINED)
#define _LGPL_SOURCE
#define QM_DEFINED_LGPL_SOURCE
#endif
#include <urcu-bp.h>
#ifdef QM_DEFINED_LGPL_SOURCE
#undef _LGPL_SOURCE
#undef QM_DEFINED_LGPL_SOURCE
#endif

#if defined(__SANITIZE_THREAD__)
#define QM_RCU_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_RCU_THREAD_SANITIZER 1
#endif
#endif
#ifdef QM_RCU_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace qm::rcu {

// Read-copy-update over the bulletproof flavour of userspace RCU: any thread
// may read without registering first. Readers of a structure published
// through it hold a `ReadSection` while they look at it and take no lock and
// write no shared memory; writers replace what they change and hand the old
// object to `retire`, which frees it once no read section that might still
// see it is open. Nothing here waits for readers, so a read section may last
// as long as it likes and may retire objects itself.

// A retired object: the link the library queues it by and how it is freed.
// Whatever is retired derives from it (the link must stay its first member).
struct Retirable {
    rcu_head link{};
    void (*destroy)(Retirable*) = nullptr;
};

#ifdef QM_RCU_THREAD_SANITIZER
// The sanitizer does not see the library's own ordering (its grace periods
// live in code it does not instrument): every read section's end and every
// retirement release this word, and freeing acquires it, which is the order
// the grace period guarantees.
inline char sanitizerOrder;
#endif

class ReadSection {
  public:
    ReadSection() noexcept { urcu_bp_read_lock(); }
    ~ReadSection() {
#ifdef QM_RCU_THREAD_SANITIZER
        __tsan_release(&sanitizerOrder);
#endif
        urcu_bp_read_unlock();
    }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;
};

namespace detail {
inline void reclaim(rcu_head* link) {
#ifdef QM_RCU_THREAD_SANITIZER
    __tsan_acquire(&sanitizerOrder);
#endif
    Retirable* object = reinterpret_cast<Retirable*>(link);
    object->destroy(object);
}
}  // namespace detail

// Frees `object` with its `destroy` once every read section open now has
// ended. The caller has already made it unreachable for new readers.
inline void retire(Retirable* object) {
#ifdef QM_RCU_THREAD_SANITIZER
    __tsan_release(&sanitizerOrder);
#endif
    urcu_bp_call_rcu(&object->link, detail::reclaim);
}

}  // namespace qm::rcu
