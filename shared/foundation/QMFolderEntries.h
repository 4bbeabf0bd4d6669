#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace qm {

// The entry names of the folder open as `folder` ("." and ".." left out), in
// name order. No more than `most` are read, so a folder of countless names
// costs no more than its reader means to pay; which ones are read then is the
// file system's order. The descriptor stays the caller's and is listed from
// its start. Throws QMFileError.
std::vector<std::string> folderEntryNames(int folder,
                                          std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace qm
