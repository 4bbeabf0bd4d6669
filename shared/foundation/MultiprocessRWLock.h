#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/root/ProcessWide.h"

namespace qm {

// Where the locks of MultiprocessRWLock live.
struct MultiprocessRWLockSettings {
    // An absolute system path (resolved through the system root).
    std::string lockFolder = "/var/run/quillmark/";

    // The defaults unless a test installed others.
    static std::shared_ptr<const MultiprocessRWLockSettings> current();
};

// Test seam: the settings in force for the object's lifetime, then the
// previous ones again.
class ScopedMultiprocessRWLockSettings : public ProcessWide<const MultiprocessRWLockSettings>::Scoped {
  public:
    explicit ScopedMultiprocessRWLockSettings(std::shared_ptr<const MultiprocessRWLockSettings> settings);
};

// A read-write lock shared between processes through flock(2) on a lock file
// named after the lock, in a folder that only root may write (the settings'
// lock folder). Each object opens its own descriptor, so two objects of one
// name exclude each other as two processes do; threads sharing one object
// share its hold. The file only carries the lock: it is never written or
// removed.
class MultiprocessRWLock {
  public:
    // Gives nothing when the folder is unsafe (not a directory owned by this
    // user, or writable by others) or the file cannot be opened or created.
    static std::shared_ptr<MultiprocessRWLock> create(const std::string& lockName);

    virtual ~MultiprocessRWLock();  // releases the hold and closes the file
    MultiprocessRWLock(const MultiprocessRWLock&) = delete;
    MultiprocessRWLock& operator=(const MultiprocessRWLock&) = delete;

    const std::string& lockPath() const { return lockPath_; }

    virtual bool writeLock();
    virtual bool tryWriteLock();
    virtual bool readLock();
    virtual bool tryReadLock();
    virtual void unlock();

  protected:
    MultiprocessRWLock(std::string lockPath, int lockFileDesc);

  private:
    const std::string lockPath_;
    const int lockFileDesc_;
};

}  // namespace qm
