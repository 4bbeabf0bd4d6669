#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCPeer.h"
#include "shared/foundation/QMSemaphore.h"
#include "shared/ipc/AuthorizationStatus.h"

namespace qm::pam {

// The PAM result an elevation comes to, shared by the waiting call and the
// reply handler: whichever of them finishes last lets it go, so a reply that
// comes after the wait gave up never writes into freed memory.
struct ResultBox {
    explicit ResultBox(int initial) : value(initial) {}
    std::atomic<int> value;
};

// The module's link to the agent: one connection to the agent's service, one
// request, one reply.
//
// It does not run on the process-wide connection pools the agent's programs
// share: their threads outlive the call, and the host unloads the module at
// pam_end, so a thread left running the module's code would bring the host
// (sudo) down, and a set-id host should run no thread of the module's once it
// returns. The link has one reader thread of its own, which stop() joins.
//
// Only the agent may answer: the service's socket must lie in the services
// folder that root alone can write, and the process listening on it must run
// as root, as the kernel recorded it when the socket was connected.
class AuthModuleCommunication : public std::enable_shared_from_this<AuthModuleCommunication> {
  public:
    static constexpr const char* kServiceName = "com.quillmark.app.agent.xpc";
    static constexpr const char* kSelector = "isElevationAllowedWithUsername:isSudoProcess:withReply:";

    using ReplyHandler = std::function<void(AuthorizationStatus)>;
    // Judges the process listening on the service's socket.
    using PeerCheck = std::function<bool(const XPCPeerCredentials&)>;

    // Root, in a services folder root alone can write.
    static bool isTrustedAgent(const XPCPeerCredentials& peer);

    explicit AuthModuleCommunication(std::string serviceName = kServiceName,
                                     PeerCheck peerCheck = isTrustedAgent);
    virtual ~AuthModuleCommunication();
    AuthModuleCommunication(const AuthModuleCommunication&) = delete;
    AuthModuleCommunication& operator=(const AuthModuleCommunication&) = delete;

    // Connects to the agent's service and starts the link. A service that
    // cannot be reached, or a peer that is not the agent, leaves the link
    // without a connection.
    void connect();
    // Clears the running flag, ends the connection and joins the reader; the
    // request's handler has run or never will once this returns.
    void stop();
    bool isRunning() const { return isRunning_.load(); }
    bool isConnected() const;
    // The kernel's record of the process listening on the service's socket,
    // read when the socket was connected; none before.
    std::optional<XPCPeerCredentials> peer() const;

    // Asks the agent; the reply handler sets the box to PAM_SUCCESS for an
    // allowed status and signals the semaphore. Without a connection, or
    // when the request fails, the handler runs with ignored.
    void isElevationAllowed(const std::string& username, bool isSudoProcess,
                            std::shared_ptr<ResultBox> resultBox, std::shared_ptr<QMSemaphore> semaphore);

    // The connection was lost, or its peer went away, while running.
    virtual void connectionInvalidated();
    virtual void connectionInterrupted();

  private:
    enum class End { interrupted, invalidated };

    void readReplies(int socket);
    // Runs the pending request's handler, once.
    void finishRequest(AuthorizationStatus status);
    void ended(End end);

    const std::string serviceName_;
    const PeerCheck peerCheck_;
    std::atomic<bool> isRunning_{false};

    mutable std::mutex mutex_;
    UniqueFd socket_;
    std::optional<XPCPeerCredentials> peer_;
    std::thread reader_;
    std::uint64_t requestId_ = 0;
    ReplyHandler pending_;
};

// The reply handler the module gives a request.
AuthModuleCommunication::ReplyHandler elevationReplyHandler(std::shared_ptr<ResultBox> resultBox,
                                                            std::shared_ptr<QMSemaphore> semaphore);

}  // namespace qm::pam
