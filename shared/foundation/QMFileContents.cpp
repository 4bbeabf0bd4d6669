#include "shared/foundation/QMFileContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/root/UniqueFd.h"
#include "shared/foundation/QMFileError.h"

namespace qm::filecontents {

std::string readRegularFile(const std::string& path, size_t maxBytes, uid_t* owner) {
    // Non-blocking, so that opening a pipe never waits for a writer; the
    // kind test below then turns it away.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) throw QMFileError(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw QMFileError(errno);
    if (!S_ISREG(info.st_mode)) throw QMFileError(EINVAL, "The item is not a regular file: " + path);
    if (static_cast<uint64_t>(info.st_size) > maxBytes) throw QMFileError(EFBIG);
    if (owner) *owner = info.st_uid;

    std::string bytes;
    bytes.reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw QMFileError(errno);
        if (got == 0) break;
        // The file may have grown since its status was taken.
        if (static_cast<size_t>(got) > maxBytes - bytes.size()) throw QMFileError(EFBIG);
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

}  // namespace qm::filecontents
