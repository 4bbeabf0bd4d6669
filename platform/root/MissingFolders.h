#pragma once

#include <sys/types.h>

#include <string>

namespace qm {

// Makes the folders of `path` that are missing, each with `mode` whatever the
// umask, but only those below `within` (a system root, "/" for any): `within`
// and the folders above it are never made. A root that has gone (a test's,
// removed while a late line or a late listener was on its way) then stays
// gone rather than coming back around one file. A `path` outside `within`
// makes nothing. Whether it worked is for the caller to see by opening it.
void makeMissingFolders(const std::string& path, const std::string& within, mode_t mode);

}  // namespace qm
