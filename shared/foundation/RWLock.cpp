/*
 * Forwards every lock operation to a single pthread read-write lock, configured once in the
 * constructor and destroyed with the object.
 */
#include "shared/foundation/RWLock.h"

namespace qm {

RWLock::RWLock() : rwLock_(std::make_unique<pthread_rwlock_t>()) {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // Must come before the init below, which reads the attributes; glibc's default kind prefers
    // readers.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(rwLock_.get(), &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

RWLock::~RWLock() {
    pthread_rwlock_destroy(rwLock_.get());
}

void RWLock::writeLock() {
    pthread_rwlock_wrlock(rwLock_.get());
}
bool RWLock::tryWriteLock() {
    // Zero means taken; a busy lock gives a nonzero code at once.
    return pthread_rwlock_trywrlock(rwLock_.get()) == 0;
}
void RWLock::readLock() {
    pthread_rwlock_rdlock(rwLock_.get());
}
bool RWLock::tryReadLock() {
    return pthread_rwlock_tryrdlock(rwLock_.get()) == 0;
}
void RWLock::unlock() {
    pthread_rwlock_unlock(rwLock_.get());
}

}  // namespace qm
