/*
 * Runs one connection through set, start, send and stop, and turns its loss or interruption into
 * the link's hooks. setXpcConnection only stores the pointer, so a connection set on a running
 * link needs another start to get its handlers and be activated. connectionMutex_ is held just to
 * read, compare or swap the pointer, not across calls into the connection.
 */
#include "shared/ipc/QMXPCCommunication.h"

namespace qm {

std::shared_ptr<XPCConnection> QMXPCCommunication::xpcConnection() const {
    std::lock_guard lock(connectionMutex_);
    return xpcConnection_;
}

void QMXPCCommunication::setXpcConnection(std::shared_ptr<XPCConnection> connection) {
    std::lock_guard lifecycle(lifecycleMutex_);
    std::shared_ptr<XPCConnection> replaced;
    {
        std::lock_guard lock(connectionMutex_);
        replaced = std::exchange(xpcConnection_, std::move(connection));
    }
    // Setting the connection the link already holds must not invalidate it, hence the comparison.
    if (replaced && replaced != xpcConnection()) replaced->invalidate();
}

bool QMXPCCommunication::isCurrent(const std::weak_ptr<XPCConnection>& connection) const {
    std::lock_guard lock(connectionMutex_);
    // Compared by owner, so an expired pointer still names its connection.
    return xpcConnection_ && !connection.owner_before(xpcConnection_) &&
           !xpcConnection_.owner_before(connection);
}

void QMXPCCommunication::start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    const auto connection = xpcConnection();
    if (connection) {
        // The handlers capture the connection weakly, because a strong pointer stored in the
        // connection itself would keep it alive in a cycle.
        const std::weak_ptr<XPCConnection> weakConnection = connection;
        // Both handlers hold the link, as long as the connection keeps them.
        connection->setInvalidationHandler(
            [self = shared_from_this(), weakConnection] { self->invalidationHandler(weakConnection); });
        connection->setInterruptionHandler(
            [self = shared_from_this(), weakConnection] { self->interruptionHandler(weakConnection); });
    }
    // The flag is set before activation, since the handlers ignore events while it is false and an
    // early loss would go unreported.
    isRunning_ = true;
    if (connection) connection->activate();
}

void QMXPCCommunication::stop() {
    isRunning_ = false;
    std::shared_ptr<XPCConnection> connection;
    {
        std::lock_guard lock(connectionMutex_);
        connection = std::move(xpcConnection_);
        xpcConnection_ = nullptr;
    }
    if (connection) connection->invalidate();
}

void QMXPCCommunication::invalidationHandler(const std::weak_ptr<XPCConnection>& connection) {
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        if (!isRunning_.load() || !isCurrent(connection)) return;
        stop();
    }
    // The hook runs after the lifecycle lock is released, so a slow hook does not block another
    // thread in start or setXpcConnection.
    connectionInvalidated();
}

void QMXPCCommunication::interruptionHandler(const std::weak_ptr<XPCConnection>& connection) {
    if (!isRunning_.load() || !isCurrent(connection)) return;
    connectionInterrupted();
}

bool QMXPCCommunication::linkIsUp(const std::string& protocolName) const {
    const auto connection = xpcConnection();
    if (!connection) return false;
    const auto interface = connection->remoteObjectInterface();
    return interface && interface->protocolName() == protocolName;
}

bool QMXPCCommunication::send(const std::string& protocolName, const std::string& selector,
                              std::vector<XPCValue> arguments, XPCReplyHandler reply,
                              XPCErrorHandler error) const {
    // The local pointer keeps the connection alive for this send even if another thread stops the
    // link meanwhile.
    const auto connection = xpcConnection();
    if (!connection) return false;
    const auto proxy = connection->remoteObjectProxyWithErrorHandler(std::move(error));
    if (!proxy.conformsTo(protocolName)) return false;
    proxy.send(selector, std::move(arguments), std::move(reply));
    return true;
}

}  // namespace qm
