#pragma once

#include <memory>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"
#include "ui-agent/UIAgentMessageDelegate.h"

namespace qm::uiagent {

// The object the UI agent exports to the agent (UIAgentReverseMessageProtocol)
// on its private listener. Every handler does its data work on the
// connection's queue, hands what shows something to the UI queue, and then
// replies once; an undecodable payload is logged and still answered, and
// nothing ever waits for a window or an alert.
class UIAgentMessage : public XPCExportedObject {
  public:
    // `uiQueue`: where windows, notifications and alerts are handed (the main
    // queue in the program).
    explicit UIAgentMessage(DispatchQueue uiQueue = DispatchQueue::main());

    void setDelegate(std::weak_ptr<UIAgentMessageDelegate> delegate) { delegate_ = std::move(delegate); }
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

  private:
    const DispatchQueue uiQueue_;
    RWLockValue<std::weak_ptr<UIAgentMessageDelegate>> delegate_;
};

}  // namespace qm::uiagent
