#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/AppCommunicationDelegate.h"
#include "app/AppCommunicationError.h"
#include "app/AppCommunicationListener.h"
#include "app/StopForUpdateRequest.h"
#include "app/SystemExtensionInstallationDelegate.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/xpc/XPCValue.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/AgentInterruptionPoll.h"
#include "shared/ipc/AgentProcessFinder.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunication.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm::app {

// The main application's two-way link with the agent: a connection to the
// agent's service (ESAppMessageProtocolV2) and a private listener of its
// own, whose endpoint it hands to the agent so that the agent can call it
// back.
//
// Every asynchronous call completes exactly once, on a worker queue, never
// on the connection's queue; without a connection it logs its line and
// completes at once, on the caller's thread, with its default.
//
// A stop asked by the owner is final until the next connectToAgent(): it
// cancels a pending restart and ends an interruption poll. The stop the link
// makes itself when its connection is invalidated does not.
class AppCommunication : public QMXPCCommunication, public AgentUpdateStopping {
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

    static std::shared_ptr<AppCommunication> create(std::shared_ptr<AppMessage> appMessage,
                                                    Collaborators collaborators = {});
    ~AppCommunication() override;

    // A new listener (so a new endpoint) and a new connection each time.
    void connectToAgent();
    void stop() override;

    void setDelegate(std::weak_ptr<AppCommunicationDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::shared_ptr<AppCommunicationListener>& listener() const { return listener_; }
    // -1 until the agent first connects back; never reset.
    pid_t agentPid() const { return agentPid_.load(); }
    void agentAccepted(pid_t pid) { agentPid_ = pid; }

    // Runs `restart` once the restart delay passed on the clock, unless the
    // owner stopped or connected the link meanwhile.
    void scheduleRestart(std::function<void()> restart);

    using Completion = std::function<void()>;
    void sendReverseEndpoint(Completion done = {});
    void installComponents(std::function<void(bool)> done);
    void saveSystemLogs(std::function<void(std::variant<bool, AppCommunicationError>)> done);
    void rapidCheckin();
    void resetBlockedItemsHistory();
    void blockedFilesList(std::function<void(std::optional<std::vector<NotificationFileInfo>>)> done);
    void isUninstallAllowed(std::function<void(bool, bool)> done);
    void prepareUninstallProcess(bool enableElevationForSilentUninstall, Completion done);
    void stopForUninstall(bool exit, std::function<void(bool)> done);
    // Completes in every case; an agent that does not know the request waits
    // out its own bound instead.
    void uninstallFailed(Completion done);
    void showRequestAccessWindow(const NotificationFileInfo& info);
    // The identity is sent and never written to a line.
    void setComputerInfo(const std::string& computerId, const std::string& authKey);
    void saveSettings(const XPCData& settings);
    void loadSettings(std::function<void(std::optional<XPCData>)> done);
    void stopForUpdate(std::shared_ptr<StopForUpdateRequest> request) override;
    // True as soon as the message went out.
    bool startRealtimeUnifiedAudit();
    void stopRealtimeUnifiedAudit();

    // The blocked items of one reply, each decoded alone; those that do not
    // decode are left out with their line.
    static std::vector<NotificationFileInfo> decodeBlockedItems(const std::vector<XPCData>& items);

  private:
    AppCommunication(std::shared_ptr<AppCommunicationListener> listener, Collaborators collaborators);

    void connectionInvalidated() override;
    void connectionInterrupted() override;
    void agentRunsAfterInterruption(pid_t running);
    bool sendMessage(const std::string& selector, std::vector<XPCValue> arguments,
                     std::function<void(const XPCArguments&)> replied,
                     std::function<void(const XPCError&)> failed);

    const std::shared_ptr<AppCommunicationListener> listener_;
    const std::shared_ptr<const AgentProcessFinder> agentProcessFinder_;
    const std::shared_ptr<Clock> clock_;
    const DispatchQueue timerQueue_;
    const std::shared_ptr<AgentInterruptionPoll> interruptionPoll_;
    RWLockValue<std::weak_ptr<AppCommunicationDelegate>> delegate_;
    std::atomic<pid_t> agentPid_{-1};

    // The owner's connects and stops move the epoch on and end the
    // interruption poll; a restart acts only in the epoch it was started in.
    std::mutex timersMutex_;
    std::uint64_t epoch_ = 0;
    std::optional<DispatchSourceTimer> restartTimer_;
};

}  // namespace qm::app
