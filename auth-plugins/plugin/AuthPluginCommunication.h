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

#include "platform/dispatch/DispatchTime.h"
#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCPeer.h"
#include "platform/xpc/XPCValue.h"
#include "shared/foundation/QMSemaphore.h"
#include "shared/ipc/AuthorizationStatus.h"

namespace qm::authplugin {

// What one agent request brings back.
struct AuthReplyBoxes {
    AuthorizationStatus status = AuthorizationStatus::ignored;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// One request's end. The first event (the reply, the request's failure, the
// connection's loss or interruption) completes it; any later event is
// dropped, so a late or doubled answer can never complete another request.
class AuthRequestCompletion {
  public:
    // Whether this call completed it. An event without values keeps the
    // boxes as they were (ignored, no user name, no password).
    bool complete(std::optional<AuthReplyBoxes> values = std::nullopt);
    // Waits until it is completed or the deadline on the current clock passes.
    DispatchTimeoutResult wait(DispatchTime deadline);
    AuthReplyBoxes boxes() const;
    bool isCompleted() const;

  private:
    mutable std::mutex mutex_;
    bool completed_ = false;
    AuthReplyBoxes boxes_;
    QMSemaphore semaphore_;
};

// Told when the link's connection went away while a request could wait on it.
class AuthPluginCommunicationDelegate {
  public:
    virtual ~AuthPluginCommunicationDelegate() = default;
};

// The plug-in's link to the agent. Every request goes over a connection of
// its own, opened by connect() just before it.
//
// The link runs no thread of the process-wide connection pools: the host
// unloads the plug-in after PluginDestroy, and a thread left running its code
// would bring the host down. Each connection has one reader thread, which the
// next connect() and stop() join.
//
// Only the agent may answer: the service's socket must lie in the services
// folder that root alone can write, and the process listening on it must run
// as root, as the kernel recorded it when the socket was connected.
class AuthPluginCommunication {
  public:
    static constexpr const char* kServiceName = "com.quillmark.app.agent.xpc";
    static constexpr const char* kElevationSelector =
        "isElevationAllowedWithUsername:processPath:pid:withReply:";
    static constexpr const char* kCredentialsSelector = "getAdminCredentialsWithReply:";
    using PeerCheck = std::function<bool(const XPCPeerCredentials&)>;

    static bool isTrustedAgent(const XPCPeerCredentials& peer);

    explicit AuthPluginCommunication(std::string serviceName = kServiceName,
                                     PeerCheck peerCheck = isTrustedAgent);
    virtual ~AuthPluginCommunication();
    AuthPluginCommunication(const AuthPluginCommunication&) = delete;
    AuthPluginCommunication& operator=(const AuthPluginCommunication&) = delete;

    void setDelegate(std::weak_ptr<AuthPluginCommunicationDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Drops the connection held before and connects afresh; a service that
    // cannot be reached, or a listener that is not the agent, leaves the link
    // without a connection.
    void connect();
    // Running flag off, connection ended, reader joined; a request still
    // pending is completed without values.
    void stop();
    bool isRunning() const { return isRunning_.load(); }
    bool isConnected() const;

    void isElevationAllowed(const std::string& username, const std::string& processPath, std::int32_t pid,
                            std::shared_ptr<AuthRequestCompletion> completion);
    void getAdminCredentials(std::shared_ptr<AuthRequestCompletion> completion);

    // The connection was lost, or its peer went away, while running: the
    // pending request is completed without values.
    virtual void connectionInvalidated();
    virtual void connectionInterrupted();

  private:
    void send(const char* selector, std::vector<XPCValue> arguments,
              std::shared_ptr<AuthRequestCompletion> completion, const char* notInitializedLine);
    void readReplies(int socket, pid_t sender, std::uint64_t generation);
    void finishPending(std::optional<AuthReplyBoxes> values, std::uint64_t requestId = 0);
    void closeConnection();

    const std::string serviceName_;
    const PeerCheck peerCheck_;
    std::weak_ptr<AuthPluginCommunicationDelegate> delegate_;
    std::atomic<bool> isRunning_{false};

    mutable std::mutex mutex_;
    UniqueFd socket_;
    std::thread reader_;
    std::uint64_t generation_ = 0;
    std::uint64_t requestId_ = 0;
    std::string pendingSelector_;
    std::shared_ptr<AuthRequestCompletion> pending_;
};

}  // namespace qm::authplugin
