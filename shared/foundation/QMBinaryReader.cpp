/*
 * Opens a file read-only and fills fixed-size values from its descriptor, whose position advances
 * with each read until resetOffset() rewinds it.
 */
#include "shared/foundation/QMBinaryReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shared/foundation/QMFileError.h"

namespace qm {

std::optional<QMBinaryReader> QMBinaryReader::make(const std::string& url) {
    // Non-blocking so that a pipe met on the way cannot hold the caller.
    UniqueFd handle(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!handle) return std::nullopt;
    return QMBinaryReader(std::move(handle));
}

void QMBinaryReader::resetOffset() {
    if (::lseek(handle_.get(), 0, SEEK_SET) < 0) throw QMFileError(errno);
}

// One read may deliver less than asked, so the loop continues after the bytes already stored: 8
// wanted and 5 delivered leaves 3 to request. False means the file ended first, with the partial
// bytes consumed.
bool QMBinaryReader::readBytes(void* destination, size_t count) {
    auto* bytes = static_cast<char*>(destination);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(handle_.get(), bytes + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw QMFileError(errno);
        if (got == 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace qm
