#pragma once

#include <memory>

#include "agent/core/AgentMessageDelegates.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

// The object the agent exports to the health service
// (ESHealthServiceMessageProtocol); it takes no requests for the Application.
class HealthServiceMessage : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    void setHealthServiceDelegate(std::weak_ptr<HealthServiceMessageDelegate> delegate) {
        healthServiceDelegate_ = std::move(delegate);
    }

  private:
    RWLockValue<std::weak_ptr<HealthServiceMessageDelegate>> healthServiceDelegate_;
};

}  // namespace qm
