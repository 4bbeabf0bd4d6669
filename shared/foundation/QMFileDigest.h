#pragma once

#include <string>

namespace qm {

// Digests of a file's contents, computed in one pass over the file.
struct QMFileDigest {
    // The SHA-256 of the regular file at `path` (never opened through a
    // link), in lower-case hex. Throws QMFileError when it cannot be read.
    static std::string sha256Hex(const std::string& path);
};

}  // namespace qm
