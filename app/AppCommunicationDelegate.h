#pragma once

namespace qm::app {

// The application delegate, as its link with the agent reports a loss.
class AppCommunicationDelegate {
  public:
    virtual ~AppCommunicationDelegate() = default;
    // The agent's process was replaced: a new one runs on the same connection.
    virtual void communicationInterrupted() = 0;
    // The connection to the agent is gone; the link has stopped.
    virtual void communicationInvalidated() = 0;
};

}  // namespace qm::app
