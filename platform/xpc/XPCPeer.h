#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/proc/ProcessIdentity.h"
#include "platform/root/UniqueFd.h"

namespace qm {

// Who is at the other end of a connection, as the kernel recorded it when the
// connection was made; never what the peer says about itself.
struct XPCPeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);  // effective user at connect time
    gid_t gid = static_cast<gid_t>(-1);
    // When the process started, read of the very process that connected; 0
    // when it could not be (see ProcessIdentity).
    std::uint64_t startTime = 0;

    // The connected process: what it earns belongs to it, not to its pid.
    ProcessIdentity process() const { return {pid, uid, startTime}; }
};

// The file the peer process was running when the connection was accepted:
// its path as the kernel names it (never through the system root) and the
// owner and mode of the file itself.
struct XPCPeerExecutable {
    std::string path;
    uid_t owner = static_cast<uid_t>(-1);
    mode_t mode = 0;
    // The file itself, to tell whether the process runs another one later.
    dev_t device = 0;
    ino_t inode = 0;
};

struct XPCPeer {
    XPCPeerCredentials credentials;
    // None when the process could not be examined, had gone, ran a
    // deleted file, or ran a file that its path does not name here.
    std::optional<XPCPeerExecutable> executable;
    // The process itself, held from accept on, so that its pid never names
    // another process while the connection lives.
    std::shared_ptr<const UniqueFd> process;
    // The executable was named by the full path a root process was started
    // by, its link being closed to this process's user.
    bool executableByStartedName = false;

    // Empty while the process that was accepted still runs the file it ran
    // then; otherwise why it no longer is that peer (it exited, or it
    // started another program).
    std::string changeSinceAccept() const;
};

// The kernel's record of the process at the other end of a connected
// Unix-domain socket: for the connecting side, the process that listened on
// the socket it reached. Unknown values (-1) when the kernel keeps none.
XPCPeerCredentials readSocketCredentials(int socket);

// The peer of a connected Unix-domain socket. Its start time and executable
// are read once, through a process descriptor taken from the socket where
// the kernel offers one, and kept only when that process is still alive
// after the read, so a pid reused by another process in the meantime never
// lends it its identity.
XPCPeer readSocketPeer(int socket);

}  // namespace qm
