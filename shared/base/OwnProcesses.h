#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm {

// The processes of this process's own user that run the very file at
// `executablePath` (a path on this machine, the system root in it), told by
// the kernel's user of the process and the inode of what it executes. Run by
// root (the agent, the uninstaller), they are root's processes of root's
// installed program, which nobody else can start. A path says nothing of who
// started a process: any user may run an executable every user can read, or a
// copy of it, or a link to it, and name his process after it.
bool isOwnProcessRunning(pid_t pid, const std::string& executablePath);
std::vector<pid_t> ownProcessesRunning(const std::string& executablePath);

}  // namespace qm
