/*
 * Sends one request at a time to the agent over a Unix stream socket and hands the reply to the
 * completion its caller waits on. connect() ends the earlier connection, checks who listens and
 * starts a reader thread; send() registers the completion and writes a numbered frame; the reader
 * matches the answer by that number. The mutex guards the socket, the reader, the pending request
 * and two counters: generation_ tells connections apart, requestId_ tells requests apart.
 * Completions are signalled after the mutex is released.
 */
#include "auth-plugins/plugin/AuthPluginCommunication.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "auth-plugins/plugin/AuthPlugin.h"
#include "platform/xpc/XPCInterface.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm::authplugin {

namespace {

// Whoever else could write the folder could put his own socket where the
// plug-in looks for the agent.
bool agentServicesFolderIsRoots() {
    // A trailing slash would make lstat follow a symbolic link at the end of the path, so slashes
    // are cut first; a lone "/" stays.
    std::string folder = xpcServicesFolder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat status {};
    // lstat reports on a link itself, so a link to a directory fails S_ISDIR. A root folder of
    // mode 0755 passes; 0775 fails on the group's write bit.
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd connectToAgent(const std::string& serviceName) {
    const auto path = xpcServiceSocketPath(serviceName);
    sockaddr_un address{};
    // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
    // 107 characters still pass.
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

// The values are stored before the signal, so a woken waiter finds them in boxes(). Only the call
// that sets completed_ signals, hence one signal per request.
bool AuthRequestCompletion::complete(std::optional<AuthReplyBoxes> values) {
    {
        std::lock_guard lock(mutex_);
        if (completed_) return false;
        completed_ = true;
        if (values) boxes_ = std::move(*values);
    }
    semaphore_.signalMessageReceived();
    return true;
}

// The mutex is not held here, or complete() could not get in to signal. Running into the deadline
// does not complete the request.
DispatchTimeoutResult AuthRequestCompletion::wait(DispatchTime deadline) {
    return semaphore_.waitMessageForCompletion(deadline);
}

AuthReplyBoxes AuthRequestCompletion::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

bool AuthRequestCompletion::isCompleted() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

// Both conditions must hold: a root process listening in a folder others can write is turned down
// as well.
bool AuthPluginCommunication::isTrustedAgent(const XPCPeerCredentials& peer) {
    return peer.uid == 0 && agentServicesFolderIsRoots();
}

AuthPluginCommunication::AuthPluginCommunication(std::string serviceName, PeerCheck peerCheck)
    : serviceName_(std::move(serviceName)), peerCheck_(std::move(peerCheck)) {}

AuthPluginCommunication::~AuthPluginCommunication() {
    stop();
}

// The shutdown wakes a reader blocked on the socket, and only then can join() return. The mutex
// must be free by that time because the reader takes it too. The local descriptor stays open until
// after the join, so its number cannot be reused under the reader.
void AuthPluginCommunication::closeConnection() {
    std::thread reader;
    UniqueFd socket;
    {
        std::lock_guard lock(mutex_);
        ++generation_;  // what the old reader sees from now on is not this link's
        reader = std::move(reader_);
        socket = std::move(socket_);
    }
    if (socket) ::shutdown(socket.get(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
    finishPending(std::nullopt);
}

void AuthPluginCommunication::connect() {
    closeConnection();
    UniqueFd socket = connectToAgent(serviceName_);
    pid_t sender = 0;
    if (socket) {
        // The peer is checked before any request can go out: socket_ is still empty here, so
        // send() would find no connection.
        const auto peer = readSocketCredentials(socket.get());
        if (!peerCheck_(peer)) {
            pluginLog()->error("Communication: The listener of " + serviceName_ +
                               " is not Quillmark Agent (user " + std::to_string(peer.uid) + "). Not asked.");
            socket.reset();
        } else {
            sender = peer.pid;
        }
    }
    // Set even when no connection came about: isRunning() tells that connect() was called,
    // isConnected() whether it succeeded.
    isRunning_ = true;
    std::lock_guard lock(mutex_);
    if (!socket) return;
    socket_ = std::move(socket);
    reader_ = std::thread([this, fd = socket_.get(), sender, generation = generation_] {
        readReplies(fd, sender, generation);
    });
}

void AuthPluginCommunication::stop() {
    // Cleared first, so a reader that ends because of this stop reports no interruption.
    isRunning_ = false;
    closeConnection();
}

bool AuthPluginCommunication::isConnected() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(socket_);
}

void AuthPluginCommunication::isElevationAllowed(const std::string& username, const std::string& processPath,
                                                 std::int32_t pid,
                                                 std::shared_ptr<AuthRequestCompletion> completion) {
    send(kElevationSelector, {XPCValue(username), XPCValue(processPath), XPCValue(pid)},
         std::move(completion),
         "Communication: ES Service not initialized for checking if elevation is allowed");
}

void AuthPluginCommunication::getAdminCredentials(std::shared_ptr<AuthRequestCompletion> completion) {
    send(kCredentialsSelector, {}, std::move(completion),
         "Communication: ES Service not initialized for getting admin's credentials");
}

void AuthPluginCommunication::send(const char* selector, std::vector<XPCValue> arguments,
                                   std::shared_ptr<AuthRequestCompletion> completion,
                                   const char* notInitializedLine) {
    std::unique_lock lock(mutex_);
    if (!socket_) {
        lock.unlock();
        // Completed without values at once, so the caller need not wait out its deadline.
        completion->complete();
        pluginLog()->error(notInitializedLine);
        return;
    }
    // A request the link still held is over: only one waits at a time.
    if (pending_) pending_->complete();
    std::vector<int> descriptors;
    // Numbers start at 1 and run on across connections; 0 stays free to mean "whichever is
    // pending" in finishPending().
    const std::uint64_t id = ++requestId_;
    nlohmann::json body{
        {"s", selector},
        {"a", xpc_wire::encodeValues(arguments, descriptors)},
        {"m", id},
    };
    const auto bytes = xpc_wire::frameBytes(body, 0);
    // Registered before the bytes go out, since the reader may have the answer before sendBytes()
    // returns.
    pending_ = completion;
    pendingSelector_ = selector;
    const int socket = socket_.get();
    lock.unlock();
    // A request the socket refused fails as the request's error: the
    // reader sees the end of the connection.
    if (!bytes || !xpc_wire::sendBytes(socket, *bytes, {})) {
        ::shutdown(socket, SHUT_RDWR);
        // No frame could be made, so the request ends here; its own id keeps this from completing
        // a newer one.
        if (!bytes) finishPending(std::nullopt, id);
    }
}

void AuthPluginCommunication::readReplies(int socket, pid_t sender, std::uint64_t generation) {
    const auto& protocol = AgentMessageProtocols::authPlugin();
    const auto& bounds = protocol.bounds();
    xpc_wire::FrameReader reader(socket, {bounds.reply, bounds.depth}, sender);
    // False once closeConnection() has raised the counter: this reader then leaves the pending
    // request alone.
    const auto current = [&] {
        std::lock_guard lock(mutex_);
        return generation == generation_;
    };
    for (;;) {
        auto frame = reader.next();
        if (!frame) break;
        const auto& body = frame->body;
        if (body.contains("q")) {
            // The agent refused the connection.
            if (!current()) return;
            finishPending(std::nullopt);
            if (isRunning_.load()) connectionInvalidated();
            return;
        }
        const auto id = body.find("r");
        if (id == body.end() || !id->is_number_unsigned()) continue;
        std::string selector;
        {
            std::lock_guard lock(mutex_);
            // With requestId_ at 5, a late answer to request 4 is passed over and reading goes on.
            if (generation != generation_ || id->get<std::uint64_t>() != requestId_) continue;
            selector = pendingSelector_;
        }
        // Stays empty when the reply carries "e", lacks "a", or does not decode to the expected
        // types. The request is completed all the same, which releases its waiter.
        std::optional<AuthReplyBoxes> values;
        const auto arguments = body.find("a");
        const auto* method = protocol.method(selector);
        if (arguments != body.end() && !body.contains("e") && method) {
            auto decoded = xpc_wire::decodeValues(*arguments, frame->descriptors);
            // The types are matched before the values are read by position below.
            if (decoded && XPCInterface::matches(method->reply, *decoded)) {
                const XPCArguments reply(std::move(*decoded));
                AuthReplyBoxes boxes;
                if (selector == kElevationSelector) {
                    // Any code but the three known ones reads as ignored.
                    boxes.status = fromRawValue<AuthorizationStatus>(reply.int64(0))
                                       .value_or(AuthorizationStatus::ignored);
                    boxes.username = reply.nullableString(1);
                    boxes.password = reply.nullableString(2);
                } else {
                    // This reply has no status, so the box keeps its default, ignored.
                    boxes.username = reply.nullableString(0);
                    boxes.password = reply.nullableString(1);
                }
                values = std::move(boxes);
            }
        }
        // The id is checked again inside, as a new request may have been sent since the lock above
        // was released.
        finishPending(std::move(values), id->get<std::uint64_t>());
    }
    // The agent's end went away.
    if (!current()) return;
    finishPending(std::nullopt);
    if (isRunning_.load()) connectionInterrupted();
}

// Taking the completion out under the lock leaves nothing for a second caller, so the reader and
// closeConnection() may both get here.
void AuthPluginCommunication::finishPending(std::optional<AuthReplyBoxes> values, std::uint64_t requestId) {
    std::shared_ptr<AuthRequestCompletion> completion;
    {
        std::lock_guard lock(mutex_);
        if (requestId != 0 && requestId != requestId_) return;
        completion = std::move(pending_);
        pending_ = nullptr;
    }
    if (completion) completion->complete(std::move(values));
}

// Runs on the reader thread after the pending request was completed. An override must not call
// connect() or stop(): they join this very thread.
void AuthPluginCommunication::connectionInvalidated() {
    if (delegate_.lock()) pluginLog()->error("AuthPlugin: Quillmark Agent connection lost.");
}

void AuthPluginCommunication::connectionInterrupted() {
    if (delegate_.lock()) pluginLog()->error("AuthPlugin: Comunnication with Quillmark Agent interrupted.");
}

}  // namespace qm::authplugin
