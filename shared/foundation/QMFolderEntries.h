#pragma once

#include <cstddef>
#include <functional>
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

// Gives `each` the entries of the folder open as `folder` ("." and ".." left
// out) one at a time, in the file system's order, with the type the listing
// tells (a DT_ value of <dirent.h>, DT_UNKNOWN where the file system does not
// say), until it returns false; a reader that keeps only some of the names
// never holds the others. The descriptor stays the caller's and is listed
// from its start. Throws QMFileError.
void forEachFolderEntry(int folder, const std::function<bool(const char* name, unsigned char type)>& each);

}  // namespace qm
