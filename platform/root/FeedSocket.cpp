#include "platform/root/FeedSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>

namespace qm {

namespace {

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Only the process's own user may enter the folder: whoever can reach the
// socket can drive the facility and read its answers.
void prepareFolder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path().parent_path(), ignored);
    // The folder's path ends in "/": its parent_path() is the folder itself.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw FeedSocketError(systemError("Cannot make " + folder));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) throw FeedSocketError(systemError("Cannot read " + folder));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700)
        throw FeedSocketError("The feed folder " + folder + " is not a folder of this user alone (0700).");
}

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::send(fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// A connection being served, and its thread.
struct FeedSocket::Served {
    std::thread thread;
    // While the connection is open: the socket's thread may shut it.
    int descriptor = -1;
    bool answering = false;
    bool closedForRoom = false;
    // When it last started or was answered, in the order of `activity`.
    uint64_t lastActive = 0;
    bool ended = false;
};

// The threads of the connections being served; a thread that ended is
// joined by the next accept or by the destructor.
struct FeedSocket::Connections {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Served> served;
    std::size_t running = 0;
    uint64_t activity = 0;
    bool stopping = false;

    // Every slot taken and a peer waiting: the connection that has waited
    // longest for its next request is closed, so that idle connections never
    // keep an asking peer out. One being answered is never closed. False
    // when every connection is being answered. With the lock held.
    bool closeLongestIdleLocked() {
        Served* idlest = nullptr;
        for (Served& each : served) {
            if (each.ended || each.descriptor < 0 || each.answering || each.closedForRoom) continue;
            if (!idlest || each.lastActive < idlest->lastActive) idlest = &each;
        }
        if (!idlest) return false;
        idlest->closedForRoom = true;
        ::shutdown(idlest->descriptor, SHUT_RDWR);
        return true;
    }

    // Whether a connection closed for room has yet to end; with the lock held.
    bool closingLocked() const {
        return std::any_of(served.begin(), served.end(),
                           [](const Served& each) { return each.closedForRoom && !each.ended; });
    }

    // Joins the threads that ended; with the lock held by `lock`.
    void reapLocked(std::unique_lock<std::mutex>& lock) {
        std::list<Served> ended;
        for (auto it = served.begin(); it != served.end();) {
            const auto next = std::next(it);
            if (it->ended) ended.splice(ended.end(), served, it);
            it = next;
        }
        lock.unlock();
        for (Served& each : ended) each.thread.join();
        lock.lock();
    }
};

FeedSocket::FeedSocket(std::string folder, std::size_t longestRequest, Answer answer)
    : longestRequest_(longestRequest), answer_(std::move(answer)), path_(folder + "feed") {
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path)
        throw FeedSocketError("The feed socket's path is too long: " + path_);
    prepareFolder(folder);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw FeedSocketError(systemError("Cannot make a socket"));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // A socket left by an earlier run; nobody else can write the folder.
    ::unlink(path_.c_str());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw FeedSocketError(systemError("Cannot bind " + path_));
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        ::unlink(path_.c_str());
        throw FeedSocketError(systemError("Cannot listen on " + path_));
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_) {
        ::unlink(path_.c_str());
        throw FeedSocketError(systemError("Cannot make an event descriptor"));
    }
    listener_ = std::move(socket);
    connections_ = std::make_unique<Connections>();
    thread_ = std::thread([this] { serve(); });
}

FeedSocket::~FeedSocket() {
    // The descriptor stays readable once written: every connection's thread
    // sees it as well as the listener's.
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    {
        std::lock_guard lock(connections_->mutex);
        connections_->stopping = true;
        connections_->changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(connections_->mutex);
    connections_->changed.wait(lock, [this] { return connections_->running == 0; });
    connections_->reapLocked(lock);
    lock.unlock();
    ::unlink(path_.c_str());
}

void FeedSocket::serve() {
    for (;;) {
        {
            std::unique_lock lock(connections_->mutex);
            connections_->reapLocked(lock);
        }
        pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents) return;
        {
            // At the bound, the peer waits in the listen queue while the
            // longest idle connection is closed, or, when every one is being
            // answered, until one ends or is answered, or the socket stops.
            std::unique_lock lock(connections_->mutex);
            while (!connections_->stopping && connections_->running >= kMostConnections) {
                if (!connections_->closingLocked()) connections_->closeLongestIdleLocked();
                connections_->changed.wait(lock);
            }
            if (connections_->stopping) return;
            connections_->reapLocked(lock);
        }
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EMFILE || errno == ENFILE) spare_.turnAwayOnePeer(listener_.get(), wake_.get());
            continue;
        }

        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            writeAll(connection.get(), "error not permitted\n");
            continue;
        }

        std::lock_guard lock(connections_->mutex);
        auto& served = connections_->served.emplace_back();
        served.descriptor = connection.get();
        served.lastActive = ++connections_->activity;
        ++connections_->running;
        try {
            // The thread owns the descriptor from its start; without one it
            // is closed here.
            served.thread = std::thread([this, &served, peer, fd = connection.get()] {
                UniqueFd owned(fd);
                serveConnection(served, owned.get(), peer);
                std::lock_guard ended(connections_->mutex);
                // Closed with the lock held: the socket's thread never shuts
                // a descriptor that was reused since.
                owned.reset();
                served.descriptor = -1;
                served.ended = true;
                --connections_->running;
                connections_->changed.notify_all();
            });
            static_cast<void>(connection.release());
        } catch (const std::system_error&) {
            // No thread to serve it: the peer finds the connection closed.
            --connections_->running;
            connections_->served.pop_back();
        }
    }
}

bool FeedSocket::startAnswering(Served& served) {
    std::lock_guard lock(connections_->mutex);
    if (served.closedForRoom) return false;
    served.answering = true;
    return true;
}

void FeedSocket::answered(Served& served) {
    std::lock_guard lock(connections_->mutex);
    served.answering = false;
    served.lastActive = ++connections_->activity;
    // The socket's thread may be waiting for a connection it can close.
    connections_->changed.notify_all();
}

void FeedSocket::serveConnection(Served& served, int connection, const ucred& peer) {
    std::string buffer;
    char chunk[4096];
    for (bool open = true; open;) {
        pollfd both[2] = {{connection, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(both, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (both[1].revents) return;
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t end; open && (end = buffer.find('\n')) != std::string::npos;) {
            if (end > longestRequest_) break;
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            // A connection closed for room while its request came in is not
            // answered: its peer finds it closed, as it would a moment later.
            if (!startAnswering(served)) return;
            open = writeAll(connection, answer_(line, peer));
            answered(served);
        }
        const size_t lineEnd = buffer.find('\n');
        if (open && std::min(lineEnd, buffer.size()) > longestRequest_) {
            writeAll(connection, "error request too long\n");
            open = false;
        }
    }
}

}  // namespace qm
