#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/InstalledPaths.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/AgentLinkCollaborators.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunication.h"

namespace qm::healthservice {

class HealthServiceReverseMessage;
class HealthServiceCommunicationListener;

class HealthServiceCommunicationDelegate {
  public:
    virtual ~HealthServiceCommunicationDelegate() = default;
    // The link to the agent was invalidated.
    virtual void healthServiceCommunicationFailed() = 0;
    // After an interruption, a different agent process runs.
    virtual void agentRestarted() = 0;
};

// The health service's link to the agent: a connection to the agent's
// message service (ESHealthServiceMessageProtocol) over which it offers the
// endpoint of its own anonymous listener, on which the agent calls back with
// its handshake. Every connect makes a new listener and a new connection.
class HealthServiceCommunication : public QMXPCCommunication {
  public:
    static constexpr const char* agentServiceName = AgentLinkCollaborators::defaultAgentServiceName;
    static constexpr std::string_view agentBundleIdentifier = installed::agentIdentifier;

    // The kernel's record of peers, the agent as every companion recognises
    // it, the process list and the process's clock.
    using Collaborators = AgentLinkCollaborators;

    // `healthServiceMessage` is exported on every accepted call-back.
    static std::shared_ptr<HealthServiceCommunication> create(
        std::shared_ptr<HealthServiceReverseMessage> healthServiceMessage,
        Collaborators collaborators = Collaborators::system());

    void setDelegate(std::weak_ptr<HealthServiceCommunicationDelegate> delegate) {
        healthServiceCommunicationDelegate_ = std::move(delegate);
    }

    // A new anonymous listener and a new connection to the agent's service,
    // then the base's start.
    virtual void connectToAgent();
    // Offers the listener's endpoint to the agent and waits for the outcome:
    // true once the agent replied, false when there is nothing to offer or
    // the connection failed first. No time limit of its own.
    virtual bool sendReverseEndpoint();

    void stop() override;
    void connectionInvalidated() override;
    void connectionInterrupted() override;

    // The pid of the agent whose call-back was accepted last, or that an
    // interruption found running; -1 before either.
    pid_t agentPid() const { return agentPid_.load(); }

  protected:
    HealthServiceCommunication(std::shared_ptr<HealthServiceReverseMessage> healthServiceMessage,
                               Collaborators collaborators);

  private:
    friend class HealthServiceCommunicationListener;
    void invalidateListener();

    const Collaborators collaborators_;
    const std::shared_ptr<HealthServiceCommunicationListener> listener_;
    RWLockValue<std::weak_ptr<HealthServiceCommunicationDelegate>> healthServiceCommunicationDelegate_;
    std::atomic<pid_t> agentPid_{-1};
};

}  // namespace qm::healthservice
