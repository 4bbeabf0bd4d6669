#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The whole-file read shared by the helpers of this library that parse a
// small file (property lists, extension manifests). Not part of any public
// type.
namespace qm::filecontents {

// The bytes of the regular file at the path (a final symbolic link followed).
// Throws QMFileError: with the system's error when it cannot be opened or
// read, and with EINVAL when the item is no regular file, so that a pipe or a
// device named like a data file never blocks or floods the caller; with EFBIG
// when it holds more than maxBytes. `owner`, when given, gets the owner of the
// file read, as the descriptor read through has it.
std::string readRegularFile(const std::string& path, size_t maxBytes, uid_t* owner = nullptr);

}  // namespace qm::filecontents
