#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/AgentInterruptionPoll.h"
#include "shared/ipc/AgentProcessFinder.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunication.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/UIAgentSettings.h"
#include "ui-agent/UIAgentCommunicationDelegate.h"
#include "ui-agent/UIAgentCommunicationListener.h"

namespace qm::uiagent {

// How an unpacked update compares with the running version; the update
// manager works it out.
enum class VersionCompareResult { same, upgrade, downgrade, downgradeWithV1Protocol };

// The UI agent's two-way link with the agent: a connection to the agent's
// service (ESUIAgentMessageProtocolV2) and a private listener of its own,
// whose endpoint it hands to the agent so that the agent can call it back.
//
// Every send completes exactly once, on a worker queue, never on the
// connection's queue: a flow that waits for one reply before it sends the
// next would otherwise wait on the queue that delivers that reply. Without a
// connection a send completes at once, on the caller's thread.
//
// A stop asked by the owner (the session, the process end, the update
// manager) is final until the next connect(): it cancels a pending restart
// and ends an interruption poll. The stop the link makes itself when its
// connection is invalidated does not.
class UIAgentCommunication : public QMXPCCommunication {
  public:
    static constexpr const char* machServiceName = "com.quillmark.app.agent.xpc";
    static constexpr std::chrono::seconds restartDelay{3};
    static constexpr std::chrono::seconds interruptionPollPeriod{2};

    struct Collaborators {
        std::shared_ptr<const PeerIdentityResolver> identityResolver;  // none: the kernel's record
        std::shared_ptr<const AgentProcessFinder> agentProcessFinder;  // none: the process table
        std::shared_ptr<Clock> clock;                                  // none: the process-wide clock
        // Where the restart and the poll run; none: a background worker.
        std::optional<DispatchQueue> timerQueue;
    };

    static std::shared_ptr<UIAgentCommunication> create(std::shared_ptr<UIAgentMessage> uiAgentMessage,
                                                        Collaborators collaborators = {});
    // Ends a pending restart and a poll: a timer outlives its handles.
    ~UIAgentCommunication() override;

    // A new listener and a new connection each time; the ones they replace
    // go without a failure.
    void connect();
    void stop() override;

    void setDelegate(std::weak_ptr<UIAgentCommunicationDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    const std::shared_ptr<UIAgentCommunicationListener>& listener() const { return listener_; }
    // -1 until the agent first connects back.
    pid_t agentPid() const { return agentPid_.load(); }
    // The agent connected back to the listener and was accepted.
    void agentAccepted(pid_t pid);

    using Completion = std::function<void()>;
    void sendReverseEndpoint(Completion done = {});
    void saveSettings(const UIAgentSettings& settings, Completion done = {});
    void doNotShow(const std::string& path, const std::string& username, QMPolicyActionId actionId,
                   QMEventActionType actionType, const std::string& processPath, Completion done = {});
    void removeDoNotShow(const std::string& filePath, Completion done = {});
    void updateQuillmarkApp(const std::string& updateFilePath, VersionCompareResult versionCompareResult,
                            std::function<void(bool)> done);

    // The hub's reactions. After a failure: the line, then connect() and the
    // endpoint once the delay passed, unless the owner stopped or connected
    // the link meanwhile. After an interruption that brought a new agent:
    // the endpoint again, on the same connection.
    void restartAfterFailure();
    void resendEndpointAfterInterruption();

  private:
    UIAgentCommunication(std::shared_ptr<UIAgentCommunicationListener> listener, Collaborators collaborators);

    void connectionInvalidated() override;
    void connectionInterrupted() override;
    void agentRunsAfterInterruption(pid_t running);
    // Sends over the connection; false, with nothing sent, without one. The
    // handlers run on a worker queue; `failed` gets the error.
    bool sendMessage(const std::string& selector, std::vector<XPCValue> arguments,
                     std::function<void(const XPCArguments&)> replied,
                     std::function<void(const XPCError&)> failed);

    const std::shared_ptr<UIAgentCommunicationListener> listener_;
    const std::shared_ptr<const AgentProcessFinder> agentProcessFinder_;
    const std::shared_ptr<Clock> clock_;
    const DispatchQueue timerQueue_;
    const std::shared_ptr<AgentInterruptionPoll> interruptionPoll_;
    RWLockValue<std::weak_ptr<UIAgentCommunicationDelegate>> delegate_;
    std::atomic<pid_t> agentPid_{-1};

    // The owner's connects and stops move the epoch on and end the
    // interruption poll; a restart acts only in the epoch it was started in.
    std::mutex timersMutex_;
    std::uint64_t epoch_ = 0;
    std::optional<DispatchSourceTimer> restartTimer_;
};

}  // namespace qm::uiagent
