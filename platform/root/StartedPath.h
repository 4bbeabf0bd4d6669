#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace qm {

// A root process's executable link is closed to other users: what they can
// read of it is the name it was started by. Only root starts a root process
// under a name of its choosing, and root may change any file anyway, so for
// a process the caller knows to be root's, a first argument that names a
// regular file by its full path stands in for the link. The path with that
// file's status; none for any other first argument.
std::optional<std::pair<std::string, struct stat>> startedPathOfRootProcess(pid_t pid);

}  // namespace qm
