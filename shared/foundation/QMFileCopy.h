#pragma once

#include <cstdint>

namespace qm {

// Copies the open file `from`, from its current offset, into the open file
// `to`: the `size` bytes it was checked to hold, and one more when it holds
// one, so that a file that grew after the check is found without reading
// the rest of it. The bytes copied: `size` for a file that kept its size,
// `size + 1` for one that grew, fewer for one that shrank. Throws
// QMFileError.
std::uint64_t copyCheckedSize(int from, int to, std::uint64_t size);

}  // namespace qm
