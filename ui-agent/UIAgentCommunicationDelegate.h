#pragma once

namespace qm::uiagent {

// The UI agent's hub, as its link to the agent reports to it.
class UIAgentCommunicationDelegate {
  public:
    virtual ~UIAgentCommunicationDelegate() = default;
    // The agent connected back to the private listener and was accepted.
    virtual void agentConnected() = 0;
    // The agent's process was replaced: a new one runs.
    virtual void agentConnectionInterrupted() = 0;
    // The connection to the agent is gone; the link has stopped.
    virtual void agentConnectionFailed() = 0;
};

}  // namespace qm::uiagent
