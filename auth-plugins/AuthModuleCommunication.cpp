/*
 * Carries one question at a time to the agent's service over a Unix socket and brings the answer
 * back. connect() opens the socket, checks who listens and starts a reader thread;
 * isElevationAllowed() stores the reply handler and sends the request; the reader matches the
 * answer by number and passes it on through finishRequest(). The mutex guards the socket, the
 * thread, the peer, the request number and the waiting handler. stop() ends the reader and answers
 * whatever still waits, and the destructor calls it.
 */
#include "auth-plugins/AuthModuleCommunication.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm::pam {

namespace {

// Must stay equal to kPamSuccess in AuthModule.h, because authenticate() returns the box's value
// to PAM.
constexpr int kCommunicationPamSuccess = 0;

std::shared_ptr<LoggerProtocol> communicationLogger() {
    return Logger::shared();
}

// Whoever else could write the folder could put his own socket where the
// module looks for the agent.
bool servicesFolderIsRoots() {
    // Trailing slashes go because lstat on "folder/" follows a symbolic link; without the slash it
    // sees the link itself, which is then refused as not a directory.
    std::string folder = xpcServicesFolder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Gives an empty descriptor on every failure, whether the path, the socket or the connection is at
// fault.
UniqueFd connectToService(const std::string& serviceName) {
    const auto path = xpcServiceSocketPath(serviceName);
    sockaddr_un address{};
    // The path must leave room for its closing zero byte, which the copy below takes along.
    if (!path || path->size() >= sizeof address.sun_path) return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    // The agent checks that every byte comes from the process it accepted.
    const int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    return socket;
}

}  // namespace

// Both halves must hold: a listener running as root is still refused when the folder has, say,
// mode 0775, which lets the group write.
bool AuthModuleCommunication::isTrustedAgent(const XPCPeerCredentials& peer) {
    return peer.uid == 0 && servicesFolderIsRoots();
}

AuthModuleCommunication::AuthModuleCommunication(std::string serviceName, PeerCheck peerCheck)
    : serviceName_(std::move(serviceName)), peerCheck_(std::move(peerCheck)) {}

AuthModuleCommunication::~AuthModuleCommunication() {
    stop();
}

// Connecting and checking happen before the lock is taken. A call on a link that already has a
// socket or a reader changes nothing, and its new socket closes on return.
void AuthModuleCommunication::connect() {
    UniqueFd socket = connectToService(serviceName_);
    std::optional<XPCPeerCredentials> peer;
    if (socket) {
        peer = readSocketCredentials(socket.get());
        if (!peerCheck_(*peer)) {
            communicationLogger()->error("Communication: The listener of " + serviceName_ +
                                         " is not Quillmark Agent (user " + std::to_string(peer->uid) +
                                         "). Not asked.");
            // The refused listener is sent no request, but its credentials stay recorded for
            // peer().
            socket.reset();
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (reader_.joinable() || socket_) return;
        peer_ = peer;
        // Set even when there is no socket, because ended() reports an invalidated link only if it
        // finds this flag set.
        isRunning_ = true;
        if (socket) {
            socket_ = std::move(socket);
            // The reader borrows the descriptor; the owner stays here until stop() has joined the
            // thread. Its first step needs the mutex held here, so it sees the peer set above.
            reader_ = std::thread([this, fd = socket_.get()] { readReplies(fd); });
            return;
        }
    }
    ended(End::invalidated);
}

// The order matters. The flag falls first, so the reader reports no lost connection; the shutdown
// then wakes a blocked reader, and the join happens outside the lock because the reader takes it
// too. The socket closes only on return, so its number cannot be reused while the reader still has
// it. A reply handler must not call this, since it may run on the reader thread, which cannot join
// itself.
void AuthModuleCommunication::stop() {
    isRunning_ = false;
    std::thread reader;
    UniqueFd socket;
    {
        std::lock_guard lock(mutex_);
        reader = std::move(reader_);
        socket = std::move(socket_);
    }
    if (socket) ::shutdown(socket.get(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
    // A request still waiting fails, as on a connection that was invalidated.
    finishRequest(AuthorizationStatus::ignored);
}

bool AuthModuleCommunication::isConnected() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(socket_);
}

std::optional<XPCPeerCredentials> AuthModuleCommunication::peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

void AuthModuleCommunication::isElevationAllowed(const std::string& username, bool isSudoProcess,
                                                 std::shared_ptr<ResultBox> resultBox,
                                                 std::shared_ptr<QMSemaphore> semaphore) {
    // Built before any check, so that every path has something to answer with and the waiting
    // caller is always signalled.
    auto reply = elevationReplyHandler(std::move(resultBox), std::move(semaphore));
    std::unique_lock lock(mutex_);
    // A second request while one is waiting is answered "ignored" at once and leaves the first
    // untouched. The lock is released before the handler runs.
    if (!socket_ || pending_) {
        lock.unlock();
        communicationLogger()->error(
            "Communication: ES Service not initialized for checking if elevation is allowed");
        reply(AuthorizationStatus::ignored);
        return;
    }
    std::vector<int> descriptors;
    nlohmann::json body{
        {"s", kSelector},
        {"a", xpc_wire::encodeValues({XPCValue(username), XPCValue(isSudoProcess)}, descriptors)},
        {"m", ++requestId_},
    };
    const auto bytes = xpc_wire::frameBytes(body, 0);
    // Stored before anything is sent, so that even an immediate reply finds its handler.
    pending_ = std::move(reply);
    const int socket = socket_.get();
    lock.unlock();
    // The reader fails the request when the socket refused it: it sees the
    // end of the connection.
    if (!bytes || !xpc_wire::sendBytes(socket, *bytes, {})) {
        ::shutdown(socket, SHUT_RDWR);
        // A request that could not be encoded is failed here without waiting for the reader.
        // Whichever of the two comes second finds no handler and does nothing.
        if (!bytes) finishRequest(AuthorizationStatus::ignored);
    }
}

void AuthModuleCommunication::readReplies(int socket) {
    pid_t sender = 0;
    {
        std::lock_guard lock(mutex_);
        if (peer_) sender = peer_->pid;
    }
    // The protocol's own limits on a reply's size and nesting apply to whatever the reader
    // accepts.
    const auto& bounds = AgentMessageProtocols::authModule().bounds();
    xpc_wire::FrameReader reader(socket, {bounds.reply, bounds.depth}, sender);
    for (;;) {
        auto frame = reader.next();
        if (!frame) break;
        const auto& body = frame->body;
        if (body.contains("q")) {
            // The agent refused the connection.
            finishRequest(AuthorizationStatus::ignored);
            ended(End::invalidated);
            return;
        }
        const auto id = body.find("r");
        // Frames without a usable number are skipped, and so are replies to another request: an
        // answer to number 1 is dropped while number 2 is current.
        if (id == body.end() || !id->is_number_unsigned()) continue;
        {
            std::lock_guard lock(mutex_);
            if (id->get<std::uint64_t>() != requestId_) continue;
        }
        // Stays "ignored" unless the reply carries arguments and no "e" entry, decodes, has the
        // types the method declares and holds a known status value.
        auto status = AuthorizationStatus::ignored;
        if (const auto arguments = body.find("a"); arguments != body.end() && !body.contains("e")) {
            const auto values = xpc_wire::decodeValues(*arguments, frame->descriptors);
            const auto* method = AgentMessageProtocols::authModule().method(kSelector);
            if (values && method && XPCInterface::matches(method->reply, *values))
                status = fromRawValue<AuthorizationStatus>(XPCArguments(std::move(*values)).int64(0))
                             .value_or(AuthorizationStatus::ignored);
        }
        finishRequest(status);
    }
    // A named service's end went away: what waits fails, as interrupted.
    finishRequest(AuthorizationStatus::ignored);
    // Reports an interruption only if the link still counts as running, so a deliberate stop()
    // stays quiet.
    ended(End::interrupted);
}

// The handler is taken out under the lock and called outside it, so each request is answered once
// even when the reader and stop() both get here, and the handler does not run with the mutex held.
void AuthModuleCommunication::finishRequest(AuthorizationStatus status) {
    ReplyHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = std::move(pending_);
        pending_ = nullptr;
    }
    if (handler) handler(status);
}

// Invalidation clears the running flag and is reported once; an interruption leaves the flag set.
void AuthModuleCommunication::ended(End end) {
    if (end == End::invalidated) {
        // As a lost connection stops its link.
        if (!isRunning_.exchange(false)) return;
        connectionInvalidated();
        return;
    }
    if (isRunning_.load()) connectionInterrupted();
}

void AuthModuleCommunication::connectionInvalidated() {
    communicationLogger()->error("Communication: Quillmark Agent connection lost.");
}

void AuthModuleCommunication::connectionInterrupted() {
    communicationLogger()->error("Communication: Quillmark Agent connection interrupted.");
}

// The box is written before the semaphore is signalled, so authenticate() reads the final value
// when it wakes. Any status but "allowed" leaves the box alone, yet still ends the wait.
AuthModuleCommunication::ReplyHandler elevationReplyHandler(std::shared_ptr<ResultBox> resultBox,
                                                            std::shared_ptr<QMSemaphore> semaphore) {
    return [resultBox = std::move(resultBox), semaphore = std::move(semaphore)](AuthorizationStatus status) {
        communicationLogger()->debug("Message recieved from ES with authStatus " +
                                     std::string(caseName(status)));
        if (status == AuthorizationStatus::allowed) resultBox->value = kCommunicationPamSuccess;
        semaphore->signalMessageReceived();
    };
}

}  // namespace qm::pam
