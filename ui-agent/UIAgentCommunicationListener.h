/*
 * Binds the shared reverse-listener template to the UI agent by handing its base the message
 * object, the identity resolver, the reverse interface and the name UIAgent.
 */
#pragma once

#include <memory>

#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentReverseListener.h"
#include "ui-agent/UIAgentMessage.h"

namespace qm::uiagent {

class UIAgentCommunication;

// Decides who may use the UI agent's private listener: the agent alone
// (shared/ipc/AgentReverseListener.h).
class UIAgentCommunicationListener : public AgentReverseListener<UIAgentMessage, UIAgentCommunication> {
  public:
    // The base is built first and the parameter is moved into it, so the member is copied from
    // message_; the parameter may be null by then.
    UIAgentCommunicationListener(std::shared_ptr<UIAgentMessage> uiAgentMessage,
                                 std::shared_ptr<const PeerIdentityResolver> identityResolver)
        : AgentReverseListener(std::move(uiAgentMessage), std::move(identityResolver),
                               AgentMessageProtocols::uiAgentReverse(), "UIAgent"),
          uiAgentMessage(message_) {}

    const std::shared_ptr<UIAgentMessage> uiAgentMessage;
};

}  // namespace qm::uiagent
