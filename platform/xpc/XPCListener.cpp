/*
 * Receives connections on a thread of its own and hands each to the delegate on a serial queue.
 * The thread polls the socket and a wake descriptor; a new descriptor gets its peer read, its
 * user's count checked and a channel built before the delegate is asked. The mutex guards the
 * settings and state shared by callers, thread and queue, and is released before the delegate is
 * called. Limits must be set before activation, and invalidation is final: a later activation does
 * nothing.
 */
#include "platform/xpc/XPCListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "platform/root/MissingFolders.h"
#include "platform/root/SystemPath.h"
#include "platform/xpc/XPCWire.h"

namespace qm {
namespace {

const char* const listenerQueueLabel = "com.quillmark.xpc.listener";

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The services folder must be writable by its owner alone, and that owner is
// this process's user (root for the installed programs): whoever else could
// write it could put his own socket where peers look for a service.
void prepareServicesFolder(const std::string& folder) {
    makeMissingFolders(folder, systemRoot(), 0755);
    ::chmod(folder.c_str(), 0755);
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) throw XPCListenerError(systemError("Cannot read " + folder));
    // The state read back decides, whatever the chmod did: 0755 passes, while 0775 fails on the
    // group's write bit.
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)))
        throw XPCListenerError("The services folder " + folder + " is not writable by its owner alone.");
}

}  // namespace

// Open connections per user, shared with each connection's channel, which
// gives its place back when it goes.
struct XPCListener::Admissions : std::enable_shared_from_this<Admissions> {
    std::mutex mutex;
    std::unordered_map<uid_t, std::size_t> open;

    // Takes one place for the user and returns a handle that gives it back when its last copy
    // goes, or null at the limit. With a limit of 64 and 63 open, the count becomes 64; the next
    // call gets null.
    std::shared_ptr<void> admit(uid_t uid, std::size_t limit) {
        {
            std::lock_guard lock(mutex);
            auto& count = open[uid];
            if (count >= limit) return nullptr;
            ++count;
        }
        // The pointer owns no memory: its deleter only lowers the count, erasing a user who
        // reaches zero. Holding self keeps the map alive for channels that outlive the listener.
        // The lock above must be released first, because the deleter takes it too and runs at once
        // if this construction throws.
        return std::shared_ptr<void>(this, [self = shared_from_this(), uid](void*) {
            std::lock_guard lock(self->mutex);
            if (const auto found = self->open.find(uid); found != self->open.end() && --found->second == 0)
                self->open.erase(found);
        });
    }
};

std::string xpcServicesFolder() {
    return systemPath("/var/run/xpc/");
}

// The name is appended to the folder as it stands, so a slash or a dot name would lead elsewhere,
// and a null byte would cut the path short in the C calls.
std::optional<std::string> xpcServiceSocketPath(const std::string& serviceName) {
    if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
        serviceName.find('/') != std::string::npos || serviceName.find('\0') != std::string::npos)
        return std::nullopt;
    return xpcServicesFolder() + serviceName;
}

XPCListener::XPCListener(Kind kind, std::string serviceName, XPCServiceUsers users)
    : kind_(kind),
      serviceName_(std::move(serviceName)),
      users_(users),
      queue_(listenerQueueLabel),
      admissions_(std::make_shared<Admissions>()) {}

std::shared_ptr<XPCListener> XPCListener::machService(std::string serviceName, XPCServiceUsers users) {
    return std::shared_ptr<XPCListener>(new XPCListener(Kind::machService, std::move(serviceName), users));
}

std::shared_ptr<XPCListener> XPCListener::anonymous() {
    auto listener =
        std::shared_ptr<XPCListener>(new XPCListener(Kind::anonymous, {}, XPCServiceUsers::rootOnly));
    int pair[2];
    // On failure socket_ stays empty, which activate reports by throwing.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        listener->socket_.reset(pair[0]);
        listener->endpoint_ = XPCListenerEndpoint(UniqueFd(pair[1]));
    }
    return listener;
}

XPCListener::~XPCListener() {
    invalidate();
}

void XPCListener::setDelegate(std::weak_ptr<XPCListenerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void XPCListener::setLimits(XPCListenerLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

XPCListenerEndpoint XPCListener::endpoint() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
}

void XPCListener::activate() {
    std::lock_guard lock(mutex_);
    if (active_ || invalidated_) return;
    if (kind_ == Kind::machService) {
        const auto path = xpcServiceSocketPath(serviceName_);
        sockaddr_un address{};
        // Equal size is refused as well, because the terminating null copied below needs a byte of
        // its own.
        if (!path || path->size() >= sizeof address.sun_path)
            throw XPCListenerError("Not a service name: " + serviceName_);
        prepareServicesFolder(xpcServicesFolder());
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket) throw XPCListenerError(systemError("Cannot make a socket"));
        // Accepted sockets inherit it: every byte a peer sends names its
        // sender, from the first on.
        const int one = 1;
        if (setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
            throw XPCListenerError(systemError("Cannot ask for senders' credentials"));
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        ::unlink(path->c_str());
        if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw XPCListenerError(systemError("Cannot bind " + *path));
        // Nobody else can write the folder, so nothing can change the socket
        // between its making and this.
        const mode_t mode = users_ == XPCServiceUsers::everyLocalUser ? 0666 : 0600;
        // The mode is set before listen, so no peer can connect while the socket still has the
        // mode bind gave it.
        if (::chmod(path->c_str(), mode) != 0 || listen(socket.get(), SOMAXCONN) != 0) {
            ::unlink(path->c_str());
            throw XPCListenerError(systemError("Cannot listen on " + *path));
        }
        socket_ = std::move(socket);
        socketPath_ = *path;
    } else if (!socket_) {
        throw XPCListenerError("The anonymous listener has no endpoint.");
    }
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_) throw XPCListenerError(systemError("Cannot make an event descriptor"));
    // Made before the thread starts, since run uses it without a lock.
    if (kind_ == Kind::machService) spare_.emplace();
    active_ = true;
    thread_ = std::thread([this] { run(); });
}

void XPCListener::invalidate() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        invalidated_ = true;
        // No wake descriptor means no thread was started. The value written is never read back, so
        // the descriptor stays readable and ends the thread even if it was not yet polling.
        if (wake_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
        }
        // Moved out so the join happens without the mutex: the thread may be waiting for it in
        // consider, and joining under the lock would deadlock.
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        // The last reference may go on the receiving thread itself, which cannot join itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // The socket is closed only after the join, so its number cannot be reused while the thread
    // polls it. The path is set only once this listener has bound and is listening, so no other
    // socket file is removed.
    std::lock_guard lock(mutex_);
    if (socketPath_) ::unlink(socketPath_->c_str());
    socketPath_.reset();
    socket_.reset();
}

void XPCListener::run() {
    const int socket = socket_.get();
    const int wake = wake_.get();
    for (;;) {
        pollfd watched[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the socket, so connections still waiting are not taken once invalidate
        // has signalled.
        if (watched[1].revents) return;
        if (kind_ == Kind::machService) {
            UniqueFd accepted(accept4(socket, nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted)
                consider(std::move(accepted));
            else if (errno == EMFILE || errno == ENFILE)
                spare_->turnAwayOnePeer(socket, wake);
        } else {
            bool ended = false;
            auto passed = xpc_wire::receiveDescriptor(socket, ended);
            if (ended) return;
            if (passed) consider(std::move(*passed));
        }
    }
}

void XPCListener::consider(UniqueFd socket) {
    XPCListenerLimits limits;
    {
        std::lock_guard lock(mutex_);
        limits = limits_;
    }
    const int passes = limits.checksEverySender ? 1 : 0;
    setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passes, sizeof passes);
    // The passed end of a socket pair carries its maker's credentials, as an
    // accepted socket carries the connecting process's.
    XPCPeer peer = readSocketPeer(socket.get());
    // Counted by the user in the peer's record, so the peer must be read first.
    auto admission = admissions_->admit(peer.credentials.uid, limits.connectionsPerUser);
    if (!admission) {
        reportDrop(peer.credentials,
                   "its user has " + std::to_string(limits.connectionsPerUser) + " connections open already");
        return;
    }
    auto channel = std::make_shared<XPCChannel>(std::move(socket), limits.channel);
    // Ties the user's place to the channel's life, not to the delegate's answer.
    channel->keepsAlive = std::move(admission);
    auto connection = XPCConnection::accepted(
        std::move(channel), std::move(peer), limits.checksEverySender,
        [weakSelf = weak_from_this()](const XPCPeerCredentials& dropped, const std::string& why) {
            if (const auto self = weakSelf.lock()) self->reportDrop(dropped, why);
        });
    // The block owns the connection but holds the listener weakly, so a queued decision does not
    // keep the listener alive. A listener gone or invalidated by then leaves the delegate null,
    // and the connection is refused.
    queue_.async([weakSelf = weak_from_this(), connection] {
        std::shared_ptr<XPCListenerDelegate> delegate;
        if (const auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            if (!self->invalidated_) delegate = self->delegate_.lock();
        }
        if (!delegate || !delegate->listenerShouldAcceptNewConnection(connection)) connection->refuse();
    });
}

// Called from the receiving thread and from connections, so it goes through the queue to keep
// delegate calls one at a time. Unlike the accept decision it ignores invalidation: drops on
// connections that go on are still reported while the listener exists.
void XPCListener::reportDrop(const XPCPeerCredentials& peer, const std::string& why) {
    queue_.async([weakSelf = weak_from_this(), peer, why] {
        std::shared_ptr<XPCListenerDelegate> delegate;
        if (const auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            delegate = self->delegate_.lock();
        }
        if (delegate) delegate->listenerDroppedPeer(peer, why);
    });
}

}  // namespace qm
