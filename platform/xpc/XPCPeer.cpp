#include "platform/xpc/XPCPeer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/StartedPath.h"
#include "platform/root/UniqueFd.h"

// Older C library headers lack the kernel's process descriptor of a peer.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace qm {
namespace {

UniqueFd peerProcessDescriptor(int socket, pid_t pid) {
    int descriptor = -1;
    socklen_t length = sizeof descriptor;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &descriptor, &length) == 0) return UniqueFd(descriptor);
    // A kernel that knows the option refuses it once the peer has been
    // reaped; its pid may name another process by then, which must not be
    // held in the peer's place.
    if (errno != ENOPROTOOPT) return UniqueFd();
    // Without it, the descriptor is taken now; the window before it is the
    // best this kernel allows.
    return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

bool stillAlive(int processDescriptor) {
    if (syscall(SYS_pidfd_send_signal, processDescriptor, 0, nullptr, 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace

XPCPeerCredentials readSocketCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return {};
    return {credentials.pid, credentials.uid, credentials.gid};
}

XPCPeer readSocketPeer(int socket) {
    XPCPeer peer;
    peer.credentials = readSocketCredentials(socket);
    if (peer.credentials.pid <= 0) return peer;
    const ucred credentials{peer.credentials.pid, peer.credentials.uid, peer.credentials.gid};

    auto held = std::make_shared<UniqueFd>(peerProcessDescriptor(socket, credentials.pid));
    if (!*held) return peer;
    const UniqueFd& process = *held;
    peer.process = held;
    // The user is the kernel's record of the connection: only the start time
    // is read, as the executable is, and kept only if the process outlived
    // the read.
    if (const auto started = ProcProcessInfoSource::startTime(credentials.pid);
        started && stillAlive(process.get()))
        peer.credentials.startTime = *started;

    const std::string link = "/proc/" + std::to_string(credentials.pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer);
    if (size < 0 && errno == EACCES && credentials.uid == 0) {
        const auto started = startedPathOfRootProcess(credentials.pid);
        if (!started || !stillAlive(process.get())) return peer;
        const auto& [path, status] = *started;
        peer.executable =
            XPCPeerExecutable{path, status.st_uid, status.st_mode, status.st_dev, status.st_ino};
        peer.executableByStartedName = true;
        return peer;
    }
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer) return peer;
    // Opening the link reaches the very file the process runs, whatever the
    // path now names.
    const UniqueFd file(open(link.c_str(), O_PATH | O_CLOEXEC));
    struct stat status {};
    if (!file || fstat(file.get(), &status) != 0) return peer;
    // A file removed or replaced since it was started has no path to judge.
    if (status.st_nlink == 0) return peer;
    // The kernel names the file by the path it was started from in the
    // peer's own mount namespace, where anything may be mounted over any
    // path: the path counts only if here it reaches the very file that runs.
    const std::string path(buffer, static_cast<std::size_t>(size));
    struct stat named {};
    if (stat(path.c_str(), &named) != 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino)
        return peer;
    // The pid was read from /proc; it named the peer only if the peer has
    // not gone since, or the pid could belong to someone else by now.
    if (!stillAlive(process.get())) return peer;

    peer.executable = XPCPeerExecutable{path, status.st_uid, status.st_mode, status.st_dev, status.st_ino};
    return peer;
}

std::string XPCPeer::changeSinceAccept() const {
    if (!process || !*process) return "its process could not be held";
    if (!executable) return stillAlive(process->get()) ? std::string() : "its process exited";
    // A root peer's link stays closed: root may run what it likes anyway.
    if (executableByStartedName) return stillAlive(process->get()) ? std::string() : "its process exited";
    // The link names the file the process runs now; exec changes it, the
    // pid stays.
    const std::string link = "/proc/" + std::to_string(credentials.pid) + "/exe";
    struct stat status {};
    if (stat(link.c_str(), &status) != 0) return "its executable can no longer be read";
    if (status.st_dev != executable->device || status.st_ino != executable->inode)
        return "it runs another executable than when it was accepted";
    // Read after the link: the pid still named the same process then.
    if (!stillAlive(process->get())) return "its process exited";
    return {};
}

}  // namespace qm
