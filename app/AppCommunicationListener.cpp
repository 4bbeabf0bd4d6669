/*
 * Checks each process that connects to the application's private listener and lets only the agent
 * through. shouldAccept() resolves the peer's identity, refuses it if the executable path is
 * unknown or peerIsAgent() says no, and otherwise readies the connection and reports the pid to
 * the link.
 */
#include "app/AppCommunicationListener.h"

#include "app/AppCommunication.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentRecognition.h"

namespace qm::app {

AppCommunicationListener::AppCommunicationListener(
    std::shared_ptr<AppMessage> appMessage, std::shared_ptr<const PeerIdentityResolver> identityResolver)
    : appMessage(std::move(appMessage)), identityResolver_(std::move(identityResolver)) {}

bool AppCommunicationListener::shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) {
    const auto logger = Logger::shared();
    const pid_t pid = newConnection->processIdentifier();
    logger->debug("New XPC connection received from " + std::to_string(pid));
    const PeerIdentity identity = identityResolver_->resolve(*newConnection);
    if (!identity.executablePath) {
        logger->debug("Communication: Cannot get application data for PID: " + std::to_string(pid));
        return false;
    }
    logger->debug("Communication: Got process path from LibProc: " + *identity.executablePath +
                  ", and its bundle: " + identity.bundleRoot);
    const std::string identifier = identity.bundleIdentifier.value_or("nil");
    logger->debug("Communication: XPC connection bundle id: " + identifier);

    // The agent switches menus, raises alerts and fills the audit window
    // through this listener: only root's agent executable may.
    if (!peerIsAgent(identity)) {
        logger->error("Communication: Unknown app with bundle id " + identifier +
                      " tried to connect to application");
        return false;
    }
    // Interface and object are set before activation, so the agent's first call already finds
    // them.
    newConnection->setExportedInterface(AgentMessageProtocols::appReverse());
    newConnection->setExportedObject(appMessage);
    newConnection->activate();
    // Only an accepted peer's pid is saved, since the link later compares it with the running
    // agent's to notice a replacement. If the link is gone, the connection is still accepted.
    if (const auto communication = appCommunication_.wrappedValue().lock()) communication->agentAccepted(pid);
    return true;
}

}  // namespace qm::app
