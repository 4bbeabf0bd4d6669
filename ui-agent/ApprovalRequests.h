#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/server/QMCancellationToken.h"
#include "ui-agent/ApprovedNotificationsManager.h"

namespace qm {
class NotificationFileInfo;
class QMNetworkRequest;
}  // namespace qm

namespace qm::uiagent {

class ApprovalRequestsDelegate;
class SessionStorage;

// The user's approval requests (an access request or a self-approval) sent
// straight to the management server, and the refresh that shows what the
// administrators approved. Each flow runs as its own task on the work
// queue; alerts are shown on the main queue. Destroying the object cancels
// the running flows and waits for them.
class ApprovalRequests {
  public:
    static constexpr const char* requestAccessErrorTitle = "Error sending Request Access";
    static constexpr const char* selfApproveErrorTitle = "Error sending Self-Approve request";
    static constexpr std::chrono::seconds refreshRetryDelay{5};

    ApprovalRequests(std::shared_ptr<SessionStorage> storage,
                     std::weak_ptr<ApprovalRequestsDelegate> delegate,
                     std::shared_ptr<QMNetworkRequest> qmNetworkRequest,
                     std::shared_ptr<ApprovedNotificationsManager> approvedNotificationsManager,
                     DispatchQueue mainQueue = DispatchQueue::main(),
                     DispatchQueue workQueue = DispatchQueue::global());
    ~ApprovalRequests();
    ApprovalRequests(const ApprovalRequests&) = delete;
    ApprovalRequests& operator=(const ApprovalRequests&) = delete;

    // Sends the access request (the reason as Base64 of its UTF-8 bytes) and,
    // once the server accepted it and only when asked, uploads a copy of the
    // file. The e-mail address is stored and handed to the agent whatever
    // the server answers.
    void sendRequestAccess(const NotificationFileInfo& fileInfo, const std::string& email,
                           const std::string& message, bool attachFileCopy);
    // Sends the self-approval request of an item whose captcha was solved.
    void sendSelfApproveRequest(const NotificationFileInfo& fileInfo);
    // Fetches the approved items, retrying on the next API server every five
    // seconds until a fetch succeeds; each item is then notified and taken
    // off the agent's do-not-show list in a task of its own.
    void refreshApprovedNotifications();

  private:
    void startTask(std::function<void()> work);
    void showAlertOnMain(const char* title, const std::string& text);
    void attemptRefresh();
    void presentApprovedNotifications(const std::vector<ApprovedNotification>& items);

    std::shared_ptr<SessionStorage> storage_;
    std::weak_ptr<ApprovalRequestsDelegate> delegate_;
    std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    std::shared_ptr<ApprovedNotificationsManager> approvedNotificationsManager_;
    DispatchQueue mainQueue_;
    DispatchQueue workQueue_;
    // Cancelled when the object goes: pending retries end, server calls abort.
    QMCancellationToken stop_;
    // Every running task.
    DispatchGroup tasks_;
    struct Alive {
        std::mutex mutex;
        bool value = true;
    };
    // Cleared first when the object goes; a waiting retry starts only while set.
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace qm::uiagent
