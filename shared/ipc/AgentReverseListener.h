#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/xpc/XPCConnection.h"
#include "shared/base/Logger.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/AgentRecognition.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunicationListener.h"

namespace qm {

// The private listener a companion program hands to the agent so that the
// agent can call it back. Only the agent gets in, recognised from the
// kernel's record of the connection, never from a bundle identifier, which
// any user can write beside their own program. An accepted connection
// exports `Message` on the program's reverse interface and tells the link
// (`Link::agentAccepted(pid)`) which agent process it is.
template <typename Message, typename Link>
class AgentReverseListener : public QMXPCCommunicationListener {
  public:
    bool shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) override {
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

        // The agent drives the program's windows and alerts through this
        // listener: only root's agent executable may.
        if (!peerIsAgent(identity)) {
            logger->error("Communication: Unknown app with bundle id " + identifier +
                          " tried to connect to " + programName_);
            return false;
        }
        newConnection->setExportedInterface(reverseInterface_);
        newConnection->setExportedObject(message_);
        // Known before the first call can arrive: the agent's answer to that
        // call must not find the link still naming the agent before it.
        if (const auto communication = communication_.wrappedValue().lock())
            communication->agentAccepted(pid);
        newConnection->activate();
        return true;
    }

    void setCommunication(std::weak_ptr<Link> communication) { communication_ = std::move(communication); }

  protected:
    // `programName` ends the line that refuses a caller.
    AgentReverseListener(std::shared_ptr<Message> message,
                         std::shared_ptr<const PeerIdentityResolver> identityResolver,
                         const XPCInterface& reverseInterface, std::string programName)
        : message_(std::move(message)),
          identityResolver_(std::move(identityResolver)),
          reverseInterface_(reverseInterface),
          programName_(std::move(programName)) {}

    const std::shared_ptr<Message> message_;

  private:
    const std::shared_ptr<const PeerIdentityResolver> identityResolver_;
    const XPCInterface reverseInterface_;
    const std::string programName_;
    RWLockValue<std::weak_ptr<Link>> communication_;
};

}  // namespace qm
