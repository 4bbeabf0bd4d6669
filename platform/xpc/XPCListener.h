#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/SpareDescriptor.h"
#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCValue.h"

namespace qm {

// Decides on every connection a listener receives. A connection it accepts it
// configures and activates itself before answering true; one it refuses is
// closed.
class XPCListenerDelegate {
  public:
    virtual ~XPCListenerDelegate() = default;
    virtual bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& newConnection) = 0;
    // A peer the layer dropped on its own, once, on the listener's queue:
    // over a bound, not the accepted process, or not reading.
    virtual void listenerDroppedPeer(const XPCPeerCredentials& /*peer*/, const std::string& /*why*/) {}
};

// Accepts every connection and exports one object over one interface on
// each: for a service whose object judges each call by the caller it is
// given, not by whom it lets connect.
class XPCExportingDelegate final : public XPCListenerDelegate {
  public:
    XPCExportingDelegate(XPCInterface interface, std::shared_ptr<XPCExportedObject> object)
        : interface_(std::move(interface)), object_(std::move(object)) {}
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& newConnection) override {
        newConnection->setExportedInterface(interface_);
        newConnection->setExportedObject(object_);
        newConnection->activate();
        return true;
    }

  private:
    const XPCInterface interface_;
    const std::shared_ptr<XPCExportedObject> object_;
};

// What the peers of one listener may cost its process.
struct XPCListenerLimits {
    // Connections open at once per user; one more is dropped at accept.
    std::size_t connectionsPerUser = 64;
    XPCChannelLimits channel;
    // Every message checked to come from the accepted process, still running
    // the file it ran at accept. Off only where a benchmark weighs the check.
    bool checksEverySender = true;
};

// Who may reach a named service's socket. Reaching it proves nothing: the
// delegate still decides from the kernel's record of each peer.
enum class XPCServiceUsers {
    rootOnly,       // 0600
    everyLocalUser  // 0666
};

// The folder that holds the named services' sockets, under the system root;
// only root may write it.
std::string xpcServicesFolder();
// The socket of one named service; none for a name that is not one plain
// file name.
std::optional<std::string> xpcServiceSocketPath(const std::string& serviceName);

// Receives connections: on a named service's socket, or anonymously, reached
// only through its endpoint. Each new connection is put to the delegate on
// the listener's serial queue, one at a time, with the kernel's record of its
// peer (pid, user, and the executable read once at accept). The listener
// holds its delegate weakly and refuses every connection once the delegate is
// gone. A user with as many connections open as the limits allow gets no more.
class XPCListener : public std::enable_shared_from_this<XPCListener> {
  public:
    static std::shared_ptr<XPCListener> machService(std::string serviceName,
                                                    XPCServiceUsers users = XPCServiceUsers::rootOnly);
    static std::shared_ptr<XPCListener> anonymous();

    // Invalidates the listener.
    ~XPCListener();
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    void setDelegate(std::weak_ptr<XPCListenerDelegate> delegate);
    // Before activate.
    void setLimits(XPCListenerLimits limits);
    // The endpoint of an anonymous listener; empty for a named one.
    XPCListenerEndpoint endpoint() const;

    // Starts receiving connections. For a named service it makes the services
    // folder when missing and replaces a stale socket; throws XPCListenerError
    // when the folder is not root's alone or the socket cannot be made.
    void activate();
    // Stops receiving and, for a named service, removes its socket.
    // Connections already accepted go on.
    void invalidate();

  private:
    enum class Kind { machService, anonymous };
    XPCListener(Kind kind, std::string serviceName, XPCServiceUsers users);

    struct Admissions;

    void run();
    void consider(UniqueFd socket);
    void reportDrop(const XPCPeerCredentials& peer, const std::string& why);

    const Kind kind_;
    const std::string serviceName_;
    const XPCServiceUsers users_;
    const DispatchQueue queue_;

    mutable std::mutex mutex_;
    std::weak_ptr<XPCListenerDelegate> delegate_;
    XPCListenerLimits limits_;
    const std::shared_ptr<Admissions> admissions_;
    UniqueFd socket_;  // the listening socket, or the anonymous listener's end of its endpoint
    XPCListenerEndpoint endpoint_;
    UniqueFd wake_;  // an event descriptor that ends the receiving thread
    // The receiving thread's: a peer turned away when descriptors run out
    // ends its link as an interruption.
    std::optional<SpareDescriptor> spare_;
    std::optional<std::string> socketPath_;
    std::thread thread_;
    bool active_ = false;
    bool invalidated_ = false;
};

class XPCListenerError : public Error {
  public:
    using Error::Error;
};

}  // namespace qm
