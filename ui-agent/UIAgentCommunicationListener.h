#pragma once

#include <memory>

#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunicationListener.h"
#include "ui-agent/UIAgentMessage.h"

namespace qm::uiagent {

class UIAgentCommunication;

// Decides who may use the UI agent's private listener: the agent alone,
// recognised from the kernel's record of the connection (root, running the
// agent's executable that root alone controls), never from a bundle
// identifier, which any user can write.
class UIAgentCommunicationListener : public QMXPCCommunicationListener {
  public:
    UIAgentCommunicationListener(std::shared_ptr<UIAgentMessage> uiAgentMessage,
                                 std::shared_ptr<const PeerIdentityResolver> identityResolver);

    bool shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) override;
    void setCommunication(std::weak_ptr<UIAgentCommunication> communication) {
        uiAgentCommunication_ = std::move(communication);
    }

    const std::shared_ptr<UIAgentMessage> uiAgentMessage;

  private:
    const std::shared_ptr<const PeerIdentityResolver> identityResolver_;
    RWLockValue<std::weak_ptr<UIAgentCommunication>> uiAgentCommunication_;
};

}  // namespace qm::uiagent
