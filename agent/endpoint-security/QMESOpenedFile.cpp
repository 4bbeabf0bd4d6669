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

}  // namespace qm
