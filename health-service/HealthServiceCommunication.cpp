/*
 * Keeps two XPC ends per connect: a connection to the agent's service and an anonymous listener
 * for the agent's call-back. connectToAgent sets up both, sendReverseEndpoint passes the
 * listener's endpoint over the connection, and shouldAccept then judges whoever connects to that
 * endpoint and notes the agent's pid. connectionInterrupted compares that pid with the running
 * agent to tell a restart from a mere interruption. An invalidated connection takes the listener
 * down with it and is reported to the delegate, which has to connect again.
 */
#include "health-service/HealthServiceCommunication.h"

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "health-service/HealthServiceReverseMessage.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentRecognition.h"
#include "shared/ipc/QMXPCCommunicationListener.h"

namespace qm::healthservice {

// The delegate of the link's anonymous listeners: it lets the agent in, and
// nobody else.
class HealthServiceCommunicationListener : public QMXPCCommunicationListener {
  public:
    HealthServiceCommunicationListener(std::shared_ptr<HealthServiceReverseMessage> healthServiceMessage,
                                       std::shared_ptr<const PeerIdentityResolver> identityResolver,
                                       std::function<bool(const PeerIdentity&)> isAgent)
        : healthServiceMessage_(std::move(healthServiceMessage)),
          identityResolver_(std::move(identityResolver)),
          isAgent_(std::move(isAgent)) {
        // Only ever made with the object it exports.
        if (!healthServiceMessage_) std::abort();
    }

    // Held weakly, since the link owns this listener delegate and a strong pointer back would keep
    // both alive for good.
    void setHealthServiceCommunication(std::weak_ptr<HealthServiceCommunication> link) {
        healthServiceCommunication_ = std::move(link);
    }

    bool shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) override {
        const PeerIdentity identity = identityResolver_->resolve(*newConnection);
        if (!identity.executablePath) return false;
        // May be empty: an absent identifier compares unequal to the agent's, so such a peer is
        // refused and logged as nil. isAgent_ is asked just for peers whose identifier matches.
        const auto& identifier = identity.bundleIdentifier;
        // The identifier alone is what the peer's own files say; the
        // recognition asks the kernel and the file system who it is.
        if (identifier != HealthServiceCommunication::agentBundleIdentifier || !isAgent_(identity)) {
            Logger::shared()->error("Communication: Unknown app with bundle id " +
                                    identifier.value_or("nil"));
            return false;
        }
        newConnection->setExportedInterface(AgentMessageProtocols::healthServiceReverse());
        newConnection->setExportedObject(healthServiceMessage_);
        // Recorded before the connection can carry a handshake, so that an
        // interruption never compares against the agent before this one.
        if (const auto link = healthServiceCommunication_.wrappedValue().lock())
            link->agentPid_.store(identity.pid);
        newConnection->activate();
        return true;
    }

  private:
    const std::shared_ptr<HealthServiceReverseMessage> healthServiceMessage_;
    const std::shared_ptr<const PeerIdentityResolver> identityResolver_;
    const std::function<bool(const PeerIdentity&)> isAgent_;
    RWLockValue<std::weak_ptr<HealthServiceCommunication>> healthServiceCommunication_;
};

std::shared_ptr<HealthServiceCommunication> HealthServiceCommunication::create(
    std::shared_ptr<HealthServiceReverseMessage> healthServiceMessage, Collaborators collaborators) {
    std::shared_ptr<HealthServiceCommunication> link(
        new HealthServiceCommunication(std::move(healthServiceMessage), std::move(collaborators)));
    // Needs the finished shared_ptr, so it cannot be done in the constructor; without it accepted
    // call-backs would not record their pid.
    link->listener_->setHealthServiceCommunication(link);
    return link;
}

HealthServiceCommunication::HealthServiceCommunication(
    std::shared_ptr<HealthServiceReverseMessage> healthServiceMessage, Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      listener_(std::make_shared<HealthServiceCommunicationListener>(
          std::move(healthServiceMessage), collaborators_.identityResolver, collaborators_.isAgent)) {}

void HealthServiceCommunication::connectToAgent() {
    auto listener = XPCListener::anonymous();
    listener->setDelegate(listener_);
    listener->activate();
    // In place before the new connection exists, so an offer over that connection carries this
    // listener's endpoint and not that of an earlier connect.
    listener_->setXpcListener(std::move(listener));

    auto connection = XPCConnection::toMachService(collaborators_.agentServiceName);
    connection->setRemoteObjectInterface(AgentMessageProtocols::healthService());
    setXpcConnection(std::move(connection));
    start();
}

bool HealthServiceCommunication::sendReverseEndpoint() {
    const auto connection = xpcConnection();
    const auto protocol = AgentMessageProtocols::healthService().protocolName();
    // The outcome is kept once: the first of the reply and the error wins.
    struct Outcome {
        std::promise<bool> promise;
        std::atomic<bool> delivered{false};
        void deliver(bool value) {
            // A promise throws when it is set twice; the exchange lets the first caller through
            // and turns later ones into no-ops.
            if (!delivered.exchange(true)) promise.set_value(value);
        }
    };
    const auto outcome = std::make_shared<Outcome>();
    auto result = outcome->promise.get_future();
    // This proxy only answers whether the interface fits; the offer itself goes out further down.
    if (!connection ||
        !connection
             ->remoteObjectProxyWithErrorHandler([outcome](const XPCError&) { outcome->deliver(false); })
             .conformsTo(protocol)) {
        Logger::shared()->error("Communication: Communication is not initialized. Cannot communicate.");
        return false;
    }
    const auto xpcListener = listener_->xpcListener();
    if (!xpcListener) {
        Logger::shared()->error("Communication: XPC listener is not initialized. Cannot communicate.");
        return false;
    }
    connection->remoteObjectProxyWithErrorHandler([outcome](const XPCError&) { outcome->deliver(false); })
        .send("reverseEndpointWithEndpoint:withReply:", {xpcListener->endpoint()},
              [outcome](const XPCArguments&) { outcome->deliver(true); });
    // Blocks until a handler has delivered. An agent that drops the reply unused ends the wait
    // too, through the error handler, with false.
    return result.get();
}

void HealthServiceCommunication::invalidateListener() {
    const auto listener = listener_->xpcListener();
    // Cleared before the invalidation, so an offer that looks from here on finds no listener
    // instead of a dead one's endpoint.
    listener_->setXpcListener(nullptr);
    if (listener) listener->invalidate();
}

void HealthServiceCommunication::stop() {
    invalidateListener();
    QMXPCCommunication::stop();
}

void HealthServiceCommunication::connectionInvalidated() {
    // Done before the report: a delegate that reconnects from within its callback would otherwise
    // lose the listener it has just set up.
    invalidateListener();
    if (const auto delegate = healthServiceCommunicationDelegate_.wrappedValue().lock())
        delegate->healthServiceCommunicationFailed();
}

void HealthServiceCommunication::connectionInterrupted() {
    collaborators_.sleep(std::chrono::seconds(2));
    std::vector<pid_t> pids = collaborators_.runningAgentPids();
    while (pids.empty()) {
        // A link stopped meanwhile has no agent to wait for.
        if (!isRunning()) return;
        collaborators_.sleep(std::chrono::seconds(2));
        pids = collaborators_.runningAgentPids();
    }
    // With several agents listed the last one counts: {17, 4243} gives 4243.
    const pid_t running = pids.back();
    // Also equal when a new agent has called back during the waits, since shouldAccept stored its
    // pid; it then holds the endpoint already and needs no new offer.
    if (running == agentPid_.load()) return;
    // While the delegate runs, agentPid() still gives the previous agent's pid.
    if (const auto delegate = healthServiceCommunicationDelegate_.wrappedValue().lock())
        delegate->agentRestarted();
    agentPid_.store(running);
}

}  // namespace qm::healthservice
