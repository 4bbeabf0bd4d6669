#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "shared/models/QMApiServer.h"
#include "ui-agent/UIAgentMessage.h"
#include "ui-agent/UIAgentMessageDelegate.h"

namespace qm {
class ConsoleUserWatch;
}  // namespace qm

namespace qm::uiagent {

class MaintenancePopUpWindow;
class SessionStorage;

// The last check-in data the agent sent, kept only to see what changed.
struct CheckinInfo {
    std::string computerId;
    std::string authKey;
    std::vector<QMApiServer> apiServers;
    std::string customApiServer;

    bool operator==(const CheckinInfo&) const = default;
};

// The hub as the application delegate drives it: its link with the agent,
// its update manager and what the agent's commands reach.
class AppDelegateHub {
  public:
    virtual ~AppDelegateHub() = default;
    // Connects the link and hands the agent the listener's endpoint; `sent`
    // once the agent answered (or the send failed), on a worker.
    virtual void connectLink(std::function<void()> sent) = 0;
    virtual void stopLink() = 0;
    // The update manager itself, on the calling (main) thread.
    virtual void startUpdateManager() = 0;
    virtual void stopUpdateManagerNow() = 0;
    // The hub's own operations, which move to the main queue themselves.
    virtual void stopUpdateManager() = 0;
    virtual void restartUpdateManager() = 0;
    virtual std::shared_ptr<AppControlCommands> commands() = 0;
};

// The UI agent's application delegate: it starts the link and the hub when
// the application has launched, follows its user's session (the link and the
// update manager run only while the console is its user's), keeps the
// check-in data the agent sends and shows the agent's maintenance modes and
// fatal error. The process never ends on request; it ends on its runner's
// SIGTERM, after applicationWillTerminate().
class AppDelegate : public UIAgentMessageDelegate, public std::enable_shared_from_this<AppDelegate> {
  public:
    using HubFactory = std::function<std::shared_ptr<AppDelegateHub>(std::shared_ptr<UIAgentMessage>)>;

    struct Collaborators {
        // Makes the hub at launch, with the exported message object.
        HubFactory makeHub;
        // The user the process runs as; its session is active while the
        // console is this user's.
        std::string userName;
        // Where the console user is read; none: the login manager's records.
        std::shared_ptr<const ConsoleUserProvider> consoleUser;
        // None: the process-wide storage.
        std::shared_ptr<SessionStorage> sessionStorage;
        // Where windows, alerts and session changes are handled (the main queue).
        std::optional<DispatchQueue> mainQueue;
        // Where session activation waits for the agent; none: a global queue.
        std::optional<DispatchQueue> workQueue;
    };

    // Made on the main thread, with the application (its pop-up is a window).
    static std::shared_ptr<AppDelegate> create(Collaborators collaborators);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The application's delegate calls, on the main thread.
    void applicationDidFinishLaunching();
    // Always false (cancel): a termination request never ends the UI agent.
    bool applicationShouldTerminate() const { return false; }
    void applicationWillTerminate();
    bool applicationSupportsSecureRestorableState() const { return false; }
    void sessionBecameActive();
    void sessionBecameInactive();

    // UIAgentMessageDelegate, on the link's queue.
    void saveCheckinData(const std::string& computerId, const std::string& authKey,
                         const std::vector<QMApiServer>& apiServers, const std::string& customApiServer,
                         const std::string& updatePath, const std::string& updateHash,
                         const std::string& requestEmail) override;
    void showMaintenanceModes(const std::vector<MaintenanceMode>& maintenanceModes) override;
    void showFatalErrorAgentMessage() override;
    void stopMaintenanceMode(const std::string& maintenanceModeId) override;
    std::shared_ptr<AppControlCommands> appControlManager() override;

    void setUpdatePath(const std::string& path);

    CheckinInfo cachedCheckinInfo() const;
    const std::shared_ptr<UIAgentMessage>& agentMessage() const { return agentMessage_; }
    const std::shared_ptr<MaintenancePopUpWindow>& maintenancePopUp() const { return maintenancePopUp_; }
    std::shared_ptr<AppDelegateHub> hub() const;

  private:
    explicit AppDelegate(Collaborators collaborators);
    void consoleUserChanged(const std::optional<std::string>& consoleUser);

    const HubFactory makeHub_;
    const std::string userName_;
    const std::shared_ptr<const ConsoleUserProvider> consoleUser_;
    const std::shared_ptr<SessionStorage> sessionStorage_;
    const DispatchQueue mainQueue_;
    const DispatchQueue workQueue_;
    const std::shared_ptr<UIAgentMessage> agentMessage_;
    const std::shared_ptr<MaintenancePopUpWindow> maintenancePopUp_;

    mutable std::mutex mutex_;
    std::shared_ptr<AppDelegateHub> hub_;
    CheckinInfo cachedCheckinInfo_;
    // Main thread only.
    bool sessionActive_ = false;
    std::unique_ptr<ConsoleUserWatch> sessionWatch_;
};

}  // namespace qm::uiagent
