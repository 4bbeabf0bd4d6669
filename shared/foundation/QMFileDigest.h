#pragma once

#include <cstddef>
#include <string>

namespace qm {

// Digests of a file's contents, computed in one pass over the file.
struct QMFileDigest {
    // The SHA-256 of the regular file at `path` (never opened through a
    // link), in lower-case hex. Throws QMFileError when it cannot be read.
    static std::string sha256Hex(const std::string& path);

    // Bytes asked for in one read.
    static constexpr std::size_t readChunkSize = 1 << 20;
    // From this size on, a second thread reads ahead while the digest runs;
    // below it, starting the thread costs more than the overlap saves.
    static constexpr long readAheadFrom = 4 << 20;
};

}  // namespace qm
