/*
 * Forks a child that drops to another user, opens the connections and sleeps with them open. One
 * byte over a pipe tells the parent that all are taken. The destructor kills and reaps the child,
 * and the kernel then closes its connections.
 */
#include "HeldConnections.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/root/UniqueFd.h"

namespace qm::test {

HeldConnections::HeldConnections(const std::filesystem::path& socket, uid_t uid, int count,
                                 std::string_view partial) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, which leaves room for the terminating NUL from the zeroed
    // address.
    if (socket.native().size() >= sizeof address.sun_path) {
        failure_ = "the socket's path is too long";
        return;
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        failure_ = "pipe2 failed";
        return;
    }
    UniqueFd readyRead(ready[0]);
    UniqueFd readyWrite(ready[1]);
    holder_ = ::fork();
    if (holder_ < 0) {
        failure_ = "fork failed";
        return;
    }
    // The groups change before the user id, since a process no longer root may not change them.
    if (holder_ == 0) {
        // Only async-signal-safe calls from here: the test's process has threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        for (int i = 0; i < count; ++i) {
            const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (connection < 0 ||
                ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(1);
            // The service may already have closed one past its bound.
            if (i % 2 == 1) (void)!::send(connection, partial.data(), partial.size(), MSG_NOSIGNAL);
        }
        if (::write(readyWrite.get(), "r", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    // With the parent's copy closed, a child that exits early ends the pipe: poll wakes and read
    // gives 0 instead of waiting out the 30 s.
    readyWrite.reset();
    pollfd watched{readyRead.get(), POLLIN, 0};
    char mark = 0;
    if (::poll(&watched, 1, 30000) != 1)
        failure_ = "the connections were not all taken within 30 s";
    else if (::read(readyRead.get(), &mark, 1) != 1)
        failure_ = "the holding process could not become the user or connect";
}

HeldConnections::~HeldConnections() {
    // A holder of -1 must not reach kill, which would signal every process it may.
    if (holder_ <= 0) return;
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
}

}  // namespace qm::test
