/*
 * Builds a read-write lock on flock(2), so the kernel arbitrates between processes and drops a
 * hold once its last descriptor closes. Creation checks the name, then the folder, then opens the
 * lock file relative to the folder's descriptor; a refusal at one of these steps gives null. The
 * lock methods then act on that one file descriptor.
 */
#include "shared/foundation/MultiprocessRWLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/root/SystemPath.h"

namespace qm {

namespace {

constinit ProcessWide<const MultiprocessRWLockSettings> installedSettings(
    []() -> std::shared_ptr<const MultiprocessRWLockSettings> {
        return std::make_shared<const MultiprocessRWLockSettings>();
    });

// Only an interruption by a signal is retried. With LOCK_NB a lock held elsewhere fails with
// EWOULDBLOCK, so the try methods return false at once.
bool flockRetrying(int descriptor, int operation) {
    int result;
    do {
        result = flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The folder must be ours and closed to writers other than us: anyone who
// could create files there could plant the lock file and hold it.
int openTrustedFolder(const std::string& folder) {
    std::error_code ignored;
    if (!std::filesystem::exists(folder, ignored)) {
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return -1;
    // The check reads the opened descriptor, not the path, so the folder judged is the one the
    // file is later opened in. A mode of 0702 has the others-write bit set and is refused.
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH))) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace

std::shared_ptr<const MultiprocessRWLockSettings> MultiprocessRWLockSettings::current() {
    return installedSettings.get();
}

ScopedMultiprocessRWLockSettings::ScopedMultiprocessRWLockSettings(
    std::shared_ptr<const MultiprocessRWLockSettings> settings)
    : Scoped(installedSettings, std::move(settings)) {}

std::shared_ptr<MultiprocessRWLock> MultiprocessRWLock::create(const std::string& lockName) {
    // The name is a file name in the folder, never a path out of it.
    if (lockName.empty() || lockName.find('/') != std::string::npos || lockName == "." || lockName == "..")
        return nullptr;
    // Trailing slashes are trimmed because open would follow a link at "/x/linked/" despite
    // O_NOFOLLOW.
    std::string folder = systemPath(MultiprocessRWLockSettings::current()->lockFolder);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const int folderDescriptor = openTrustedFolder(folder);
    if (folderDescriptor < 0) return nullptr;
    const std::string fileName = lockName + ".qmlock";
    const int descriptor =
        openat(folderDescriptor, fileName.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(folderDescriptor);
    if (descriptor < 0) return nullptr;
    return std::shared_ptr<MultiprocessRWLock>(new MultiprocessRWLock(folder + "/" + fileName, descriptor));
}

MultiprocessRWLock::MultiprocessRWLock(std::string lockPath, int lockFileDesc)
    : lockPath_(std::move(lockPath)), lockFileDesc_(lockFileDesc) {}

MultiprocessRWLock::~MultiprocessRWLock() {
    // An explicit unlock frees the lock even while a forked process has a copy of the descriptor;
    // close alone would not.
    flock(lockFileDesc_, LOCK_UN);
    close(lockFileDesc_);
}

// On an object that already has a shared hold this converts it, and another process may get the
// lock in between.
bool MultiprocessRWLock::writeLock() {
    return flockRetrying(lockFileDesc_, LOCK_EX);
}
bool MultiprocessRWLock::tryWriteLock() {
    return flockRetrying(lockFileDesc_, LOCK_EX | LOCK_NB);
}
bool MultiprocessRWLock::readLock() {
    return flockRetrying(lockFileDesc_, LOCK_SH);
}
bool MultiprocessRWLock::tryReadLock() {
    return flockRetrying(lockFileDesc_, LOCK_SH | LOCK_NB);
}
// Holds are not counted: one call drops the hold however often it was taken.
void MultiprocessRWLock::unlock() {
    flock(lockFileDesc_, LOCK_UN);
}

}  // namespace qm
