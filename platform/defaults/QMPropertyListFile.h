#pragma once

#include <plist/plist.h>

#include <sys/types.h>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/QMPropertyListParser.h"
#include "platform/defaults/QMPropertyListReader.h"

// Property-list files that hold a store of their own (a defaults domain, the
// keychain's items): read without following a link and only up to a bound,
// replaced as a whole so that a reader never sees half a file.
namespace qm::propertylist {

enum class FileReadStatus { read, missing, refused };

struct FileRead {
    FileReadStatus status = FileReadStatus::missing;
    Tree tree;  // set only when read
};

// The list in the regular file at `path`: missing when there is no file,
// refused when the path is a link or not a regular file, is larger than
// `maximumBytes`, cannot be read or does not parse.
FileRead readFile(const std::string& path, std::size_t maximumBytes);

struct ListFileRead {
    FileReadStatus status = FileReadStatus::missing;
    std::optional<Node> list;  // set only when read
};

// readFile for a list that a user may have written, through the reader of
// such lists (QMPropertyListReader.h); with `ownersHold`, the reading draws on
// the share of the file's owner (read()) through a hold made there for the
// owner the read found, which the caller keeps while it keeps the list.
ListFileRead readListFile(const std::string& path, std::size_t maximumBytes,
                          std::optional<SharedReadHold>* ownersHold = nullptr);

// Writes `bytes` to a temporary file beside `path` with `mode`, flushes it to
// the disk, then renames it into place. Gives 0, or the errno of the step
// that failed (the temporary file is then gone and `path` is as it was).
int writeBytesAtomically(std::string_view bytes, const std::string& path, mode_t mode);

// writeBytesAtomically with `root` as an XML list; EINVAL when the library
// cannot write it.
int writeFileAtomically(plist_t root, const std::string& path, mode_t mode);

}  // namespace qm::propertylist
