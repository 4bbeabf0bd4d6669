#include "agent/endpoint-security/QMESOpenedFile.h"

#include <fcntl.h>

#include "agent/endpoint-security/QMESFile.h"

namespace qm {

void QMESOpenedFile::open(const std::string& path, const es_stat_t* named) {
    descriptor_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    state_ = State::unreadable;
    if (!descriptor_ || ::fstat(descriptor_.get(), &status_) != 0) return;
    // Only a regular file has an end to read to; anything else is judged
    // without content whatever the record says of it.
    if (!S_ISREG(status_.st_mode)) return;
    if (named && !QMESFile::isNamedFile(*named, status_)) {
        state_ = State::swapped;
        return;
    }
    // Left non-blocking: reads of a regular file never wait on that flag,
    // and two calls to clear it would cost every decision.
    state_ = State::opened;
}

bool QMESOpenedFile::isUnchanged() const {
    if (state_ != State::opened) return true;
    struct stat now {};
    return ::fstat(descriptor_.get(), &now) == 0 && now.st_ino == status_.st_ino &&
           now.st_dev == status_.st_dev && now.st_size == status_.st_size &&
           now.st_mtim.tv_nsec == status_.st_mtim.tv_nsec && now.st_mtim.tv_sec == status_.st_mtim.tv_sec &&
           now.st_ctim.tv_nsec == status_.st_ctim.tv_nsec && now.st_ctim.tv_sec == status_.st_ctim.tv_sec;
}

}  // namespace qm
