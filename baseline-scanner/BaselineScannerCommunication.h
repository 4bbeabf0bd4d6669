#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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

namespace qm::scanner {

class BaselineReverseMessage;
class BaselineScannerCommunicationListener;

class BaselineScannerCommunicationDelegate {
  public:
    virtual ~BaselineScannerCommunicationDelegate() = default;
    // The link to the agent was invalidated.
    virtual void baselineScannerCommunicationFailed() = 0;
    // After an interruption, a different agent process runs.
    virtual void agentRestarted() = 0;
};

// The scanner's link to the agent: a connection to the agent's message
// service (ESBaselineScannerMessageProtocol), over which it offers the
// endpoint of its own anonymous listener and reports the scan's completion.
// On that listener only the agent gets in: a caller's Info.plist naming the
// agent is what any user can write, so the agent is recognised as every
// companion recognises it (shared/ipc/AgentRecognition.h).
class BaselineScannerCommunication : public QMXPCCommunication {
  public:
    static constexpr const char* agentServiceName = AgentLinkCollaborators::defaultAgentServiceName;
    static constexpr std::string_view agentBundleIdentifier = installed::agentIdentifier;

    // The kernel's record of peers, the agent as every companion recognises
    // it, the process list and the process's clock.
    using Collaborators = AgentLinkCollaborators;

    static std::shared_ptr<BaselineScannerCommunication> create(
        std::shared_ptr<BaselineReverseMessage> baselineMessage,
        Collaborators collaborators = Collaborators::system());

    void setDelegate(std::weak_ptr<BaselineScannerCommunicationDelegate> delegate) {
        baselineScannerCommunicationDelegate_ = std::move(delegate);
    }

    // A new anonymous listener and a new connection to the agent's service,
    // then the base's start.
    virtual void connectToAgent();
    // Offers the listener's endpoint; returns after the agent's reply, after
    // a failed call, or at once without a connection or listener.
    virtual void sendReverseEndpoint();
    // Tells the agent the scan is complete; returns as the offer does.
    virtual void sendScanCompleted();

    void stop() override;
    void connectionInvalidated() override;
    void connectionInterrupted() override;

    // The agent whose call-back was accepted last, or that an interruption
    // found running; -1 before either.
    pid_t agentPid() const { return agentPid_.load(); }

  protected:
    BaselineScannerCommunication(std::shared_ptr<BaselineReverseMessage> baselineMessage,
                                 Collaborators collaborators);

  private:
    friend class BaselineScannerCommunicationListener;
    void invalidateListener();
    // Sends one message of the agent's protocol and waits for its outcome.
    void sendAndWait(const std::string& selector, std::vector<XPCValue> arguments);

    const Collaborators collaborators_;
    const std::shared_ptr<BaselineScannerCommunicationListener> listener_;
    RWLockValue<std::weak_ptr<BaselineScannerCommunicationDelegate>> baselineScannerCommunicationDelegate_;
    std::atomic<pid_t> agentPid_{-1};
};

}  // namespace qm::scanner
