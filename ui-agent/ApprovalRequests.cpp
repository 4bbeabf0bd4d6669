/*
 * Turns user approval requests into server calls and polls the server for approved items, with the
 * work split into tasks on the work queue that the task group counts. A flow locks the weak
 * delegate, lets it build the request, sends that with the computer's credentials and turns a
 * failure into an alert on the main queue. A failed poll moves the storage to another API server
 * and schedules itself again, while a successful one starts a task per approved item. The
 * cancellation token, the task group and the shared alive flag together let the destructor run
 * while flows or a retry are outstanding.
 */
#include "ui-agent/ApprovalRequests.h"

#include <exception>
#include <utility>

#include "platform/dispatch/DispatchTime.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMDataHelpers.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMRequestError.h"
#include "shared/server/QMServerFinder.h"
#include "shared/ui/AlertDialogs.h"
#include "ui-agent/ApprovalRequestsDelegate.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {

namespace {

// The operating-system type code the server knows this platform by.
constexpr int64_t approvalRequestOsType = 2;

// Rethrows the stored exception to recover its type. Handlers are tried in order, so the request
// error with its own alert text has to stand before the general one.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const QMRequestError& error) {
        // Shown in an alert: an empty answer's label is left out.
        return error.shownText();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

ApprovalRequests::ApprovalRequests(std::shared_ptr<SessionStorage> storage,
                                   std::weak_ptr<ApprovalRequestsDelegate> delegate,
                                   std::shared_ptr<QMNetworkRequest> qmNetworkRequest,
                                   std::shared_ptr<ApprovedNotificationsManager> approvedNotificationsManager,
                                   DispatchQueue mainQueue, DispatchQueue workQueue)
    : storage_(std::move(storage)),
      delegate_(std::move(delegate)),
      qmNetworkRequest_(std::move(qmNetworkRequest)),
      approvedNotificationsManager_(std::move(approvedNotificationsManager)),
      mainQueue_(std::move(mainQueue)),
      workQueue_(std::move(workQueue)) {}

ApprovalRequests::~ApprovalRequests() {
    {
        // Taking the mutex settles the race with a waiting retry: it has either entered the task
        // group already, so the wait below covers it, or it finds false and leaves without
        // touching this object.
        std::lock_guard lock(alive_->mutex);
        alive_->value = false;
    }
    stop_.cancel();
    approvedNotificationsManager_->cancel();
    // Tasks use the members through a raw pointer, so these must outlive the last task. Cancelling
    // comes first to keep this wait short.
    tasks_.wait();
}

// The token is checked when the task runs, not when it is queued, so work still queued at
// destruction is skipped.
void ApprovalRequests::startTask(std::function<void()> work) {
    tasks_.async(workQueue_, [this, work = std::move(work)] {
        if (!stop_.isCancelled()) work();
    });
}

void ApprovalRequests::showAlertOnMain(const char* title, const std::string& text) {
    // Calls aborted by destruction also end in the catch blocks, and this keeps them from raising
    // an alert.
    if (stop_.isCancelled()) return;
    // The closure owns copies of both texts and holds no pointer to this object, because the task
    // group does not count it and it may run after destruction.
    mainQueue_.async(
        [title = std::string(title), text] { AlertDialogs::show(title, text, AlertStyle::critical); });
}

void ApprovalRequests::sendRequestAccess(const NotificationFileInfo& fileInfo, const std::string& email,
                                         const std::string& message, bool attachFileCopy) {
    // Captures copies, since the caller's references may be gone when the task runs.
    startTask([this, fileInfo, email, message, attachFileCopy] {
        const auto delegate = delegate_.lock();
        if (!delegate) return;
        const auto request = delegate->makePermissionRequest(fileInfo, true, toBase64(message), email, false,
                                                             approvalRequestOsType);
        const auto info = storage_->computerRegisterInfo();
        std::optional<QMApproveResponse> answer;
        try {
            answer = qmNetworkRequest_->sendPermissionRequest(storage_->requestServer(), info.computerId,
                                                              info.authKey, request, stop_);
        } catch (...) {
            showAlertOnMain(requestAccessErrorTitle, describe(std::current_exception()));
            return;
        }
        if (!attachFileCopy) return;
        // A separate try, because the server has already accepted the request: a failed upload
        // raises an alert but withdraws nothing. The answer is set here, as a failed send returned
        // above.
        try {
            qmNetworkRequest_->uploadFile(answer->approvalRequestId(),
                                          std::string(fileInfo.sha256().hexStr()), fileInfo.fullPath(),
                                          stop_);
        } catch (...) {
            showAlertOnMain(requestAccessErrorTitle, describe(std::current_exception()));
        }
    });

    // Stored before the hand-over starts, so the agent always gets the new address.
    auto settings = storage_->uiAgentSettings();
    settings.requestEmail = email;
    storage_->setUIAgentSettings(std::move(settings));

    // A task of its own, so a refused request or a slow upload does not hold back the settings.
    startTask([this] {
        if (const auto delegate = delegate_.lock()) delegate->sendSettingsToAgent();
    });
}

void ApprovalRequests::sendSelfApproveRequest(const NotificationFileInfo& fileInfo) {
    startTask([this, fileInfo] {
        const auto delegate = delegate_.lock();
        if (!delegate) return;
        const auto request =
            delegate->makePermissionRequest(fileInfo, true, "", "", true, approvalRequestOsType);
        const auto info = storage_->computerRegisterInfo();
        try {
            qmNetworkRequest_->sendPermissionRequest(storage_->requestServer(), info.computerId, info.authKey,
                                                     request, stop_);
        } catch (...) {
            showAlertOnMain(selfApproveErrorTitle, describe(std::current_exception()));
        }
    });
}

void ApprovalRequests::refreshApprovedNotifications() {
    startTask([this] { attemptRefresh(); });
}

void ApprovalRequests::attemptRefresh() {
    std::vector<ApprovedNotification> items;
    try {
        items = approvedNotificationsManager_->getApprovedNotifications();
    } catch (...) {
        if (stop_.isCancelled()) return;
        // Five seconds from the failure, however long the failover takes.
        const DispatchTime retryAt = DispatchTime::now() + refreshRetryDelay;
        const auto& serverFinder = storage_->serverFinder();
        if (serverFinder) {
            // Marked before the next server is chosen, so that the choice can take the failure
            // into account. Without a finder the retry goes to the same server.
            serverFinder->markAsOffline(storage_->apiServer());
            // The storage writes the "Setting API server to" line.
            storage_->setApiServer(serverFinder->getAPIServer(0));
        }
        // The waiting retry holds nothing of this object: destruction must not
        // wait for a deadline that a stopped clock may never reach.
        workQueue_.asyncAfter(retryAt, [this, alive = alive_] {
            {
                std::lock_guard lock(alive->mutex);
                if (!alive->value) return;
                tasks_.enter();
            }
            attemptRefresh();
            tasks_.leave();
        });
        return;
    }
    // An empty answer is a success: it ends the refresh without a log line or a retry.
    if (items.empty()) return;

    // Two items "/a" and "/b" of type 1 give [ApprovedNotification(filePath: "/a", type: 1),
    // ApprovedNotification(filePath: "/b", type: 1)].
    std::string description = "[";
    for (size_t index = 0; index < items.size(); ++index) {
        if (index > 0) description += ", ";
        description += "ApprovedNotification(filePath: \"" + items[index].filePath +
                       "\", type: " + std::to_string(static_cast<int>(items[index].type)) + ")";
    }
    description += "]";
    Logger::shared()->debug("Application Control: Applications approved " + description);
    presentApprovedNotifications(items);
}

void ApprovalRequests::presentApprovedNotifications(const std::vector<ApprovedNotification>& items) {
    for (const auto& item : items) {
        // Queued while the calling attempt is still counted in the group, so the destructor's wait
        // cannot end in between. The item is copied because the list dies with the attempt.
        startTask([this, item] {
            const auto delegate = delegate_.lock();
            if (!delegate) return;
            delegate->showApprovedNotification(item.filePath, item.type);
            delegate->removeDoNotShow(item.filePath, {});
        });
    }
}

}  // namespace qm::uiagent
