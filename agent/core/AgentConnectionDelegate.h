/*
 * Declares twelve pure callbacks, three for each of the four links: established, lost and
 * interrupted. A concrete implementer has to override the full set, and the virtual destructor
 * lets it be deleted through a pointer to this interface.
 */
#pragma once

namespace qm {

// The events of the agent's four links back to its peers.
class AgentConnectionDelegate {
  public:
    virtual ~AgentConnectionDelegate() = default;

    virtual void appConnectionEstablished() = 0;
    virtual void appConnectionLost() = 0;
    virtual void appConnectionInterrupted() = 0;
    virtual void uiAgentConnectionEstablished() = 0;
    virtual void uiAgentConnectionLost() = 0;
    virtual void uiAgentConnectionInterrupted() = 0;
    virtual void baselineScannerConnectionEstablished() = 0;
    virtual void baselineScannerConnectionLost() = 0;
    virtual void baselineScannerConnectionInterrupted() = 0;
    virtual void healthServiceConnectionEstablished() = 0;
    virtual void healthServiceConnectionLost() = 0;
    virtual void healthServiceConnectionInterrupted() = 0;
};

}  // namespace qm
