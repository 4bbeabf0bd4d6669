#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm {

// A read-write lock shared between processes through flock(2) on a lock file
// named after the lock, in a folder that only root may write (see
// lockFolder). Each object opens its own descriptor, so two objects of one
// name exclude each other as two processes do; threads sharing one object
// share its hold. The file only carries the lock: it is never written or
// removed.
class MultiprocessRWLock {
  public:
    // The default folder, resolved through the system root.
    static constexpr std::string_view defaultLockFolder = "/var/run/quillmark/";
    // The folder in force, as an absolute system path (before the system root).
    static std::string lockFolder();
    // Test and configuration seam; an empty text restores the default.
    static void setLockFolder(std::string folder);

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
