#pragma once

#include <sys/types.h>

#include <memory>

#include "agent/core/AgentConnectionDelegate.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/QMXPCCommunication.h"

namespace qm {

// The agent's link back to the health service
// (HealthServiceReverseMessageProtocol).
class HealthServiceCommunication : public QMXPCCommunication {
  public:
    void setDelegate(std::weak_ptr<AgentConnectionDelegate> delegate) { delegate_ = std::move(delegate); }
    void connectionInvalidated() override;
    void connectionInterrupted() override;

    // Waits for the health service's answer. Only its explicit false stops
    // the agent's start: a failed message or a link that is down answer true.
    bool handshake(pid_t agentPid);

  private:
    RWLockValue<std::weak_ptr<AgentConnectionDelegate>> delegate_;
};

}  // namespace qm
