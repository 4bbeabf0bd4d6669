#pragma once

#include <memory>
#include <vector>

#include "agent/core/AgentConnectionDelegate.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/QMXPCCommunication.h"
#include "shared/models/QMApiServer.h"

namespace qm {

// The agent's link back to the baseline scanner
// (BaselineScannerReverseMessageProtocol). Its messages are dropped without a
// word when the link is down.
class BaselineScannerCommunication : public QMXPCCommunication {
  public:
    void setDelegate(std::weak_ptr<AgentConnectionDelegate> delegate) { delegate_ = std::move(delegate); }
    void connectionInvalidated() override;
    void connectionInterrupted() override;

    void apiServersUpdated(const std::vector<QMApiServer>& apiServers);
    void applicationPolicyUpdated();
    void maintenanceModeUpdated();

  private:
    RWLockValue<std::weak_ptr<AgentConnectionDelegate>> delegate_;
};

}  // namespace qm
