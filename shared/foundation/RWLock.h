#pragma once

#include <pthread.h>

#include <memory>

namespace qm {

// An in-process read-write lock: any number of readers, or one writer. The
// lock prefers waiting writers, so a steady stream of readers cannot starve
// them; a thread must therefore never take the read lock twice.
class RWLock {
  public:
    RWLock();
    virtual ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    virtual void writeLock();
    // True when the lock was taken, without waiting.
    virtual bool tryWriteLock();
    virtual void readLock();
    virtual bool tryReadLock();
    // Releases the calling thread's hold, shared or exclusive.
    virtual void unlock();

    // Scoped holds.
    class ReadGuard {
      public:
        explicit ReadGuard(RWLock& lock) : lock_(lock) { lock_.readLock(); }
        ~ReadGuard() { lock_.unlock(); }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

      private:
        RWLock& lock_;
    };
    class WriteGuard {
      public:
        explicit WriteGuard(RWLock& lock) : lock_(lock) { lock_.writeLock(); }
        ~WriteGuard() { lock_.unlock(); }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

      private:
        RWLock& lock_;
    };

  private:
    // On the heap so that its address never changes while it is in use.
    std::unique_ptr<pthread_rwlock_t> rwLock_;
};

}  // namespace qm
