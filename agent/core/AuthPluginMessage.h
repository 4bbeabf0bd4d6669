#pragma once

#include <memory>

#include "agent/core/AgentCommunicationDelegate.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

// The object the agent exports to the authorization plug-in
// (ESAuthPluginMessageProtocol). Credentials travel only with an allowed
// answer.
class AuthPluginMessage : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    void setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate) {
        communicationDelegate_ = std::move(delegate);
    }

  private:
    RWLockValue<std::weak_ptr<AgentCommunicationDelegate>> communicationDelegate_;
};

}  // namespace qm
