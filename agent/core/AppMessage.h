#pragma once

#include <memory>

#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/AgentMessageDelegates.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

// The object the agent exports to the main application
// (ESAppMessageProtocolV2), shared by all its connections. It does no work of
// its own: each message goes to the Application, or to the message service
// for endpoints and the request-access window, and is answered once, with
// the protocol's default when that delegate is gone.
class AppMessage : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    void setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate) {
        communicationDelegate_ = std::move(delegate);
    }
    void setAppMessageDelegate(std::weak_ptr<AppMessageDelegate> delegate) {
        appMessageDelegate_ = std::move(delegate);
    }

  private:
    RWLockValue<std::weak_ptr<AgentCommunicationDelegate>> communicationDelegate_;
    RWLockValue<std::weak_ptr<AppMessageDelegate>> appMessageDelegate_;
};

}  // namespace qm
