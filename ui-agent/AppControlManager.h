#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "ui-agent/AccessType.h"
#include "ui-agent/ApprovalRequestsDelegate.h"
#include "ui-agent/CaptchaWindow.h"
#include "ui-agent/NotificationsManager.h"
#include "ui-agent/RequestAccessWindow.h"
#include "ui-agent/UIAgentCommunicationDelegate.h"
#include "ui-agent/UIAgentMessageDelegate.h"
#include "ui-agent/UpdateManager.h"

namespace qm {
class NotificationFileInfo;
class QMNetworkRequest;
}  // namespace qm

namespace qm::uiagent {

class AgentLink;
class ApprovalRequests;
class ApprovedNotificationsManager;
class SessionStorage;
class UIAgentMessage;
class Workspace;

// The centre of the UI agent: it owns the link to the agent, the
// notifications manager, the approved-notifications manager, the update
// manager, the request-access window and the captcha window, and is the
// delegate of each. The agent's commands, the user's answers to
// notifications and windows, and the link's events all end here.
//
// Made on the main thread (it makes the windows) and kept for the life of
// the process; when it goes, on the main thread, its running flows end
// first. Its operations may be called from any thread: windows, alerts and
// the update manager are touched on the main queue only, and every flow
// that waits for the agent or the server runs as a task on the work queue.
class AppControlManager final : public AppControlCommands,
                                public UIAgentCommunicationDelegate,
                                public NotificationsManagerDelegate,
                                public RequestAccessWindowDelegate,
                                public CaptchaWindowDelegate,
                                public UpdateManagerDelegate,
                                public ApprovalRequestsDelegate,
                                public std::enable_shared_from_this<AppControlManager> {
  public:
    static constexpr const char* notificationsFailedTitle = "Notification cannot be shown on this computer";
    static constexpr const char* notificationsFailedSuffix = ". Re-login to recover from this error.";
    static constexpr const char* notificationsRefusedTitle = "Notification approval required";
    static constexpr const char* notificationsRefusedText =
        "Please allow Quillmark Notifications in order to receive alerts when Application is being blocked.";

    // Every collaborator the program makes itself; a test puts fakes in.
    struct Collaborators {
        std::shared_ptr<SessionStorage> storage;             // none: SessionStorage::shared()
        std::shared_ptr<QMNetworkRequest> qmNetworkRequest;  // none: a new request object
        // None: with a request object and a time formatter of its own.
        std::shared_ptr<ApprovedNotificationsManager> approvedNotificationsManager;
        // None: on the process's notification centre.
        std::shared_ptr<NotificationsManager> notificationsManager;
        std::shared_ptr<UpdateManager> updateManager;  // none: with a request object of its own
        // None: a UIAgentCommunication exporting the message object.
        std::shared_ptr<AgentLink> communication;
        std::shared_ptr<RequestAccessWindow> requestAccessWindow;  // none: a new, hidden window
        std::shared_ptr<CaptchaWindow> captchaWindow;              // none: a new, hidden window
        std::shared_ptr<Workspace> workspace;                      // none: LocalWorkspace
        std::optional<DispatchQueue> mainQueue;                    // none: the main queue
        std::optional<DispatchQueue> workQueue;                    // none: the global queue
    };

    // On the main thread. `uiAgentMessage` is the object exported to the
    // agent; it is only used for the link made here when none is given.
    static std::shared_ptr<AppControlManager> create(std::shared_ptr<UIAgentMessage> uiAgentMessage,
                                                     Collaborators collaborators = {});
    ~AppControlManager() override;
    AppControlManager(const AppControlManager&) = delete;
    AppControlManager& operator=(const AppControlManager&) = delete;

    // The agent's commands (AppControlCommands).
    void showRequestAccessWindow(const NotificationFileInfo& fileInfo, AccessType accessType) override;
    // Decodes the item and chooses the notification by its action type.
    void showBlockedNotification(const XPCData& infoData) override;
    void refreshApprovedNotifications() override;
    // Stops, then starts, the update manager on the main queue.
    void restartUpdateManager() override;
    // The two elevation notifications of the notifications manager.
    std::shared_ptr<ElevationNotifications> notificationsManager() override;

    // Stops the update manager on the main queue (update path "noupdate").
    void stopUpdateManager();

    // Hands the session's settings to the agent; `done` runs once the agent
    // answered or the hand-over gave up (also when the settings cannot be
    // encoded).
    void sendSettingsToAgent(std::function<void()> done);
    void sendSettingsToAgent() override;

    // The user's answers (notifications and windows).
    void doNotShow(const std::string& path, const NotificationFileInfo& fileInfo) override;
    // Shows the captcha for the item.
    void selfApprove(const NotificationFileInfo& fileInfo) override;
    void sendRequestAccess(const NotificationFileInfo& fileInfo, const std::string& email,
                           const std::string& message, bool attachFileCopy) override;
    void sendSelfApproveRequest(const NotificationFileInfo& fileInfo) override;
    void captchaRetryLimitReached() override;
    // "Run Now": an application bundle is opened, anything else started.
    void runApprovedFile(const std::string& path) override;

    // The link's events: the notification permission is checked at every
    // connection of the agent.
    void agentConnected() override;
    void agentConnectionInterrupted() override;
    void agentConnectionFailed() override;

    // The update manager's hand-over; each blocks the update's thread.
    bool updateApplication(const std::string& path, VersionCompareResult compareResult) override;
    std::optional<std::string> savedUpdateHash() override;
    void saveUpdateHash(const std::string& hash) override;

    // What the approval-request flows ask of the hub.
    QMPermissionRequest makePermissionRequest(const NotificationFileInfo& fileInfo, bool sendNotification,
                                              std::string requestorReason, std::string requestorEmailAddress,
                                              bool isSelfApproval, int64_t osType) override;
    void showApprovedNotification(const std::string& filePath, QMNotificationType type) override;
    void removeDoNotShow(const std::string& filePath, std::function<void()> done) override;

    // The collaborators, for the application delegate: it connects and stops
    // the link and starts and stops the update manager with the session.
    const std::shared_ptr<AgentLink>& communication() const { return communication_; }
    const std::shared_ptr<UpdateManager>& updateManager() const { return updateManager_; }
    const std::shared_ptr<NotificationsManager>& userNotifications() const { return notificationsManager_; }
    const std::shared_ptr<RequestAccessWindow>& requestAccessWindow() const { return requestAccessWindow_; }
    const std::shared_ptr<CaptchaWindow>& captchaWindow() const { return captchaWindow_; }

    // Waits until no task of the hub runs; whether none does once `bound`
    // passed. Tasks of the approval-request flows are not counted.
    bool waitUntilIdle(std::chrono::milliseconds bound) const;

  private:
    AppControlManager(std::shared_ptr<UIAgentMessage> uiAgentMessage, Collaborators collaborators);
    void startTask(std::function<void()> work);

    const std::shared_ptr<SessionStorage> storage_;
    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    const std::shared_ptr<ApprovedNotificationsManager> approvedNotificationsManager_;
    const std::shared_ptr<NotificationsManager> notificationsManager_;
    const std::shared_ptr<UpdateManager> updateManager_;
    const std::shared_ptr<AgentLink> communication_;
    const std::shared_ptr<RequestAccessWindow> requestAccessWindow_;
    const std::shared_ptr<CaptchaWindow> captchaWindow_;
    const std::shared_ptr<Workspace> workspace_;
    const DispatchQueue mainQueue_;
    const DispatchQueue workQueue_;

    // Lets the approval-request flows reach the hub without owning it: they
    // end before the hub's members go.
    std::shared_ptr<ApprovalRequestsDelegate> approvalDelegate_;
    std::unique_ptr<ApprovalRequests> approvalRequests_;
    mutable DispatchGroup tasks_;
};

}  // namespace qm::uiagent
