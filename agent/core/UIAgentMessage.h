#pragma once

#include <cstdint>
#include <memory>

#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/AgentMessageDelegates.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

// The object the agent exports to the UI agents (ESUIAgentMessageProtocolV2),
// shared by the UI agents of every logged-in user.
class UIAgentMessage : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    void setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate) {
        communicationDelegate_ = std::move(delegate);
    }
    void setUIAgentMessageDelegate(std::weak_ptr<UIAgentMessageDelegate> delegate) {
        uiAgentMessageDelegate_ = std::move(delegate);
    }

    // A do-not-show entry's codes as the UI agent sends them: an unknown
    // action id counts as permit, an unknown action type as none.
    static QMPolicyActionId doNotShowActionId(std::int64_t code);
    static QMEventActionType doNotShowActionType(std::int64_t code);

  private:
    RWLockValue<std::weak_ptr<AgentCommunicationDelegate>> communicationDelegate_;
    RWLockValue<std::weak_ptr<UIAgentMessageDelegate>> uiAgentMessageDelegate_;
};

}  // namespace qm
