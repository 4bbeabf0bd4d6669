/*
 * Copies between two descriptors inside the kernel with sendfile, in steps of at most 16 MiB, and
 * returns the number of bytes copied.
 */
#include "shared/foundation/QMFileCopy.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

#include "shared/foundation/QMFileError.h"

namespace qm {

std::uint64_t copyCheckedSize(int from, int to, std::uint64_t size) {
    // One byte beyond size tells a longer source apart: with size 10, a result of 11 means more
    // than 10 bytes were there.
    const std::uint64_t most = size + 1;
    std::uint64_t total = 0;
    while (total < most) {
        const ssize_t copied = ::sendfile(
            to, from, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(most - total, 1 << 24)));
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) throw QMFileError(errno);
        if (copied == 0) break;
        total += static_cast<std::uint64_t>(copied);
    }
    return total;
}

}  // namespace qm
