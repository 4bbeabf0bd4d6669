/*
 * Decides whether an incoming connection on the private listener may talk to the UI agent. The
 * peer's identity is resolved first, and an unreadable executable path or a peer that peerIsAgent
 * rejects ends in false. A peer that passes gets the reverse interface and the message object, and
 * is then activated. The link hears the accepted pid last, through a weak reference, so a link
 * that is already gone is skipped while the connection is still accepted.
 */
#include "ui-agent/UIAgentCommunicationListener.h"

#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentRecognition.h"
#include "ui-agent/UIAgentCommunication.h"

namespace qm::uiagent {

UIAgentCommunicationListener::UIAgentCommunicationListener(
    std::shared_ptr<UIAgentMessage> uiAgentMessage,
    std::shared_ptr<const PeerIdentityResolver> identityResolver)
    : uiAgentMessage(std::move(uiAgentMessage)), identityResolver_(std::move(identityResolver)) {}

bool UIAgentCommunicationListener::shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) {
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
    // A missing bundle identifier is logged as nil and does not by itself end in a refusal here.
    const std::string identifier = identity.bundleIdentifier.value_or("nil");
    logger->debug("Communication: XPC connection bundle id: " + identifier);

    // Who the process is, from the kernel's record: an Info.plist naming the
    // agent is something any user can write beside their own program.
    if (!peerIsAgent(identity)) {
        logger->error("Communication: Unknown app with bundle id " + identifier +
                      " tried to connect to UIAgent");
        return false;
    }
    // Interface and object are set before activate(), so the first message already finds its
    // target.
    newConnection->setExportedInterface(AgentMessageProtocols::uiAgentReverse());
    newConnection->setExportedObject(uiAgentMessage);
    newConnection->activate();
    if (const auto communication = uiAgentCommunication_.wrappedValue().lock())
        communication->agentAccepted(pid);
    return true;
}

}  // namespace qm::uiagent
