/*
 * Receives the baseline scanner's messages: invoke hands a connection endpoint to the message
 * delegate and the end of a scan to the Application.
 */
#pragma once

#include <memory>

#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/AgentMessageDelegates.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

// The object the agent exports to the baseline scanner
// (ESBaselineScannerMessageProtocol).
class BaselineScannerMessage : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    void setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate) {
        communicationDelegate_ = std::move(delegate);
    }
    void setBaselineMessageDelegate(std::weak_ptr<BaselineScannerMessageDelegate> delegate) {
        baselineMessageDelegate_ = std::move(delegate);
    }

  private:
    // Both delegates are held weakly, so this object keeps neither alive; invoke locks the one it
    // needs and skips the call when it is gone.
    RWLockValue<std::weak_ptr<AgentCommunicationDelegate>> communicationDelegate_;
    RWLockValue<std::weak_ptr<BaselineScannerMessageDelegate>> baselineMessageDelegate_;
};

}  // namespace qm
