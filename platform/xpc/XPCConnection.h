#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/xpc/XPCChannel.h"
#include "platform/xpc/XPCError.h"
#include "platform/xpc/XPCInterface.h"
#include "platform/xpc/XPCPeer.h"
#include "platform/xpc/XPCValue.h"
#include "platform/xpc/XPCWire.h"

namespace qm {

class XPCConnection;

namespace xpc_detail {
struct ReplyState;
}  // namespace xpc_detail

// The reply block of one received message. Copies share it; the first call
// sends the reply and later calls do nothing. When the last copy goes without
// a call, the caller gets a replyDropped error, so every message is answered
// exactly once. Values that do not fit the method's reply reach the caller as
// an invalidMessage error.
class XPCReply {
  public:
    void operator()(std::vector<XPCValue> values = {}) const;

  private:
    friend class XPCConnection;
    explicit XPCReply(std::shared_ptr<xpc_detail::ReplyState> state) : state_(std::move(state)) {}
    std::shared_ptr<xpc_detail::ReplyState> state_;
};

// The object a connection exports: it receives every message of the exported
// interface, on the connection's queue, with values already checked against
// the method.
class XPCExportedObject {
  public:
    virtual ~XPCExportedObject() = default;
    virtual void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) = 0;
};

using XPCErrorHandler = std::function<void(const XPCError&)>;
using XPCReplyHandler = std::function<void(const XPCArguments&)>;

// Sends messages of the connection's remote interface. For each message
// exactly one of its reply handler and the proxy's error handler runs, on
// the connection's queue.
class XPCRemoteProxy {
  public:
    // Whether the connection's remote interface is that protocol.
    bool conformsTo(const std::string& protocolName) const;
    void send(const std::string& selector, std::vector<XPCValue> arguments, XPCReplyHandler reply = {}) const;

  private:
    friend class XPCConnection;
    XPCRemoteProxy(std::shared_ptr<XPCConnection> connection, XPCErrorHandler errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}
    std::shared_ptr<XPCConnection> connection_;
    XPCErrorHandler errorHandler_;
};

// One connection between two processes. It is configured, then activated;
// from then on it keeps itself alive until it is invalidated or its peer
// goes. Messages, replies and the handlers run on the connection's own serial
// queue.
//
// A connection to a named service is interrupted when the service's end goes
// away: pending messages fail with `interrupted`, the interruption handler
// runs, and the next message connects again. Every other connection (to an
// endpoint, or accepted by a listener) is invalidated when its peer goes:
// pending messages fail with `invalidated` and the invalidation handler runs,
// once; the connection is never used again.
class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
  public:
    static constexpr std::chrono::seconds serviceStartBound{10};
    static constexpr std::chrono::milliseconds serviceRetryPeriod{50};

    // The service's socket under the system root (see XPCListener).
    static std::shared_ptr<XPCConnection> toMachService(std::string serviceName);
    static std::shared_ptr<XPCConnection> toEndpoint(XPCListenerEndpoint endpoint);
    // One call to a named service on a connection of its own, waited for:
    // the reply, or none when the service cannot be reached or the call fails.
    static std::optional<XPCArguments> callMachService(std::string serviceName, XPCInterface interface,
                                                       const std::string& selector,
                                                       std::vector<XPCValue> arguments);

    ~XPCConnection();
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    void setExportedInterface(XPCInterface interface);
    void setExportedObject(std::shared_ptr<XPCExportedObject> object);
    void setRemoteObjectInterface(XPCInterface interface);
    std::optional<XPCInterface> remoteObjectInterface() const;
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    // Starts the connection; a second call does nothing.
    void activate();
    // Ends the connection for good; the invalidation handler runs once, on
    // the connection's queue, after the error handlers of pending messages.
    void invalidate();
    bool isInvalidated() const;

    XPCRemoteProxy remoteObjectProxyWithErrorHandler(XPCErrorHandler handler);

    // The kernel's record of the process that opened an accepted connection;
    // -1 on the connecting side, which never needs to ask.
    pid_t processIdentifier() const { return peer_.credentials.pid; }
    uid_t effectiveUserIdentifier() const { return peer_.credentials.uid; }
    gid_t effectiveGroupIdentifier() const { return peer_.credentials.gid; }
    // Read once, when a listener accepted the connection; none otherwise.
    // Every message on an accepted connection is checked to come from that
    // same process still running that same file; any other sender drops
    // the connection.
    const std::optional<XPCPeerExecutable>& peerExecutable() const { return peer_.executable; }
    const XPCPeerCredentials& peerCredentials() const { return peer_.credentials; }

    // The connection whose message the calling thread is handling, while the
    // exported object's invoke runs; none elsewhere.
    static std::shared_ptr<XPCConnection> current();

    const DispatchQueue& queue() const { return queue_; }

  private:
    friend class XPCListener;
    friend class XPCRemoteProxy;
    friend class XPCReply;
    enum class Kind { machService, endpoint, accepted };
    // Tells the listener why a peer was dropped.
    using DropReport = std::function<void(const XPCPeerCredentials&, const std::string& why)>;
    enum class State { configured, connected, disconnected, invalidated };

    struct Pending {
        std::optional<XPCMethod> method;
        XPCReplyHandler reply;
        XPCErrorHandler error;
    };
    // A message to a named service that did not accept it yet.
    struct Held {
        std::string selector;
        std::vector<XPCValue> arguments;
        XPCMethod method;
        XPCReplyHandler reply;
        XPCErrorHandler error;
        std::chrono::steady_clock::time_point deadline;
    };

    XPCConnection(Kind kind, std::string serviceName, XPCListenerEndpoint endpoint, XPCPeer peer = {},
                  DropReport dropReport = {});
    // A connection a listener accepted from the socket.
    static std::shared_ptr<XPCConnection> accepted(std::shared_ptr<XPCChannel> channel, XPCPeer peer,
                                                   bool checksEverySender, DropReport dropReport);
    // Tells the peer it was refused and closes the socket.
    void refuse();

    void send(const std::string& selector, std::vector<XPCValue> arguments, XPCReplyHandler reply,
              XPCErrorHandler error);
    // Opens the socket of a connection that has none; under the lock.
    bool connectLocked();
    // Sends a message on the open socket; returns with the lock let go.
    void sendFrameLocked(std::unique_lock<std::mutex>& lock, xpc_wire::MessageFrame frame,
                         const std::string& selector, const XPCMethod& method, XPCReplyHandler reply,
                         XPCErrorHandler error);
    // Tries again to connect for the held messages; sends them once it can,
    // fails those whose wait is over.
    void retryHeld();
    void armRetryLocked();
    void failHeldLocked(XPCError::Code code);
    void startReadingLocked();
    // False when the frame was the listener's refusal.
    bool handleFrame(const std::shared_ptr<XPCChannel>& channel, xpc_wire::Frame& frame);
    void postError(XPCErrorHandler handler, XPCError::Code code) const;
    void handleMessage(const std::shared_ptr<XPCChannel>& channel, xpc_wire::Frame& frame);
    void handleReply(xpc_wire::Frame& frame);
    // After the socket of `channel` ended, was refused or was dropped.
    void channelEnded(const std::shared_ptr<XPCChannel>& channel, XPCChannelEnd end, const std::string& why);
    // Runs the pending messages' error handlers and, once, the invalidation
    // handler; then lets the handlers and the exported object go.
    void finishInvalidationLocked(std::unique_lock<std::mutex>& lock);
    void failPendingLocked(XPCError::Code code);

    const Kind kind_;
    const std::string serviceName_;
    const XPCListenerEndpoint endpoint_;
    const DispatchQueue queue_;
    const XPCPeer peer_;
    const DropReport dropReport_;
    bool checksEverySender_ = false;

    mutable std::mutex mutex_;
    State state_ = State::configured;
    bool invalidationDelivered_ = false;
    std::shared_ptr<XPCChannel> channel_;
    std::optional<XPCInterface> exportedInterface_;
    std::shared_ptr<XPCExportedObject> exportedObject_;
    std::optional<XPCInterface> remoteInterface_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::uint64_t nextMessageId_ = 1;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::vector<Held> held_;
    bool retryArmed_ = false;
    // Whether the last connect found the service's socket not accepting (its
    // program not started again yet) rather than failing otherwise.
    bool serviceNotAccepting_ = false;
};

}  // namespace qm
