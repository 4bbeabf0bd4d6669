#pragma once

#include <sys/types.h>

#include <string>

#include "platform/root/UniqueFd.h"

namespace qm::logcollector {

// The folder that receives the archive, held open from the moment it was
// checked until the archive has its name there, with its owner then.
struct ArchiveDestination {
    UniqueFd folder;
    uid_t owner = 0;
    gid_t group = 0;
};

// Opens the folder at the absolute path one component at a time from the
// file system's root, never through a symbolic link that someone other than
// root could have made: a link is followed only on the way (never as the
// folder itself) and only where it lies in a folder that root owns and no one
// else may write in, reached through folders of root's that no one else can
// take root's entries from, and ".." goes back along the folders actually
// opened.
// Throws QMFileError when a component is missing, not a folder, or a link
// that is not followed.
ArchiveDestination openArchiveDestination(const std::string& path);

}  // namespace qm::logcollector
