#pragma once

#include <sys/types.h>

#include <string>

namespace qm {

// Who may open a file the product keeps to itself: its mode, and the group
// that mode's group bits are for.
struct QMFileAccess {
    mode_t mode = 0600;
    gid_t group = 0;
};

// Gives the file at `path` root's ownership with `access`'s group and mode;
// `create` makes it first, already with that mode, when it is missing, and
// without it a missing file is left missing. A process that is not root only
// sets the mode of a file it owns, and leaves alone one it may not open. A link, or anything but a regular
// file, is never followed nor changed: it raises std::system_error, as does a failure to make or change the
// file.
void restrictFileAccess(const std::string& path, QMFileAccess access, bool create);

}  // namespace qm
