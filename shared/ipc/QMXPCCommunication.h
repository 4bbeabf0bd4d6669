#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/XPCConnection.h"

namespace qm {

// One link over one connection to one peer. It installs the connection's
// handlers, keeps a running flag and tells a concrete link, through two
// hooks, that its peer went away or was interrupted.
//
// The connection field is read and written from several threads (the owner,
// sends, the connection's own handlers), so it is guarded. A connection that
// a newer one replaces is invalidated, and the events of a connection that is
// no longer the link's own are ignored: a late loss of the old connection
// never stops the new one.
class QMXPCCommunication : public std::enable_shared_from_this<QMXPCCommunication> {
  public:
    virtual ~QMXPCCommunication() = default;

    // Clears the running flag, then invalidates and drops the connection. The
    // flag goes first, so the invalidation this causes reports no loss.
    virtual void stop();
    // Hooks, empty here: the connection was lost while running, or interrupted.
    virtual void connectionInvalidated() {}
    virtual void connectionInterrupted() {}
    // Installs the handlers of the connection (when there is one), sets the
    // running flag and activates the connection.
    virtual void start();

    bool isRunning() const { return isRunning_.load(); }
    std::shared_ptr<XPCConnection> xpcConnection() const;
    // Makes the connection the link's own; the one it replaces is invalidated.
    void setXpcConnection(std::shared_ptr<XPCConnection> connection);

  protected:
    // Whether the link holds a connection whose remote interface is the protocol.
    bool linkIsUp(const std::string& protocolName) const;
    // Sends over the link's connection when its remote interface is the
    // protocol. False, with nothing sent, when the link is down.
    bool send(const std::string& protocolName, const std::string& selector, std::vector<XPCValue> arguments,
              XPCReplyHandler reply = {}, XPCErrorHandler error = {}) const;

  private:
    bool isCurrent(const std::weak_ptr<XPCConnection>& connection) const;
    void invalidationHandler(const std::weak_ptr<XPCConnection>& connection);
    void interruptionHandler(const std::weak_ptr<XPCConnection>& connection);

    std::atomic<bool> isRunning_{false};
    // Held across a change of connection and across the check and stop of a
    // loss, so that a loss is judged against the connection it belongs to.
    std::recursive_mutex lifecycleMutex_;
    mutable std::mutex connectionMutex_;
    std::shared_ptr<XPCConnection> xpcConnection_;
};

}  // namespace qm
