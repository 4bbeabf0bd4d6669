#include "agent/endpoint-security/QMESOpenedFile.h"

#include <fcntl.h>

#include "agent/endpoint-security/QMESFile.h"

namespace qm {

QMESOpenedFile QMESOpenedFile::open(const std::string& path, const es_stat_t* named) {
    QMESOpenedFile file;
    file.descriptor_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.descriptor_ || ::fstat(file.descriptor_.get(), &file.status_) != 0) {
        file.status_ = {};
        return file;
    }
    // Only a regular file has an end to read to; anything else is judged
    // without content whatever the record says of it.
    if (!S_ISREG(file.status_.st_mode)) return file;
    if (named && !QMESFile::isNamedFile(*named, file.status_)) {
        file.state_ = State::swapped;
        return file;
    }
    // Left non-blocking: reads of a regular file never wait on that flag,
    // and two calls to clear it would cost every decision.
    file.state_ = State::opened;
    return file;
}

}  // namespace qm
