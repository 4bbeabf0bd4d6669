/*
 * Binds the generic reverse listener to the application's message object, protocol and name.
 */
#pragma once

#include <memory>

#include "app/AppMessage.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentReverseListener.h"

namespace qm::app {

// Declared only, because AppCommunication.h includes this header.
class AppCommunication;

// Decides who may use the application's private listener: the agent alone
// (shared/ipc/AgentReverseListener.h).
class AppCommunicationListener : public AgentReverseListener<AppMessage, AppCommunication> {
  public:
    // The base has taken the argument by the time appMessage is set, so the field is filled from
    // the base's message_, not from the moved-from parameter.
    AppCommunicationListener(std::shared_ptr<AppMessage> appMessage,
                             std::shared_ptr<const PeerIdentityResolver> identityResolver)
        : AgentReverseListener(std::move(appMessage), std::move(identityResolver),
                               AgentMessageProtocols::appReverse(), "application"),
          appMessage(message_) {}

    const std::shared_ptr<AppMessage> appMessage;
};

}  // namespace qm::app
