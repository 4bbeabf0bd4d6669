/*
 * Connects the agent, the user and the server flows. Blocked items come in as encoded bytes and
 * leave as notifications; the user's answers come back as delegate calls and go on to the link, a
 * window or the approval requests. Windows, alerts and queued update manager calls run on
 * mainQueue_, while startTask puts slower work on workQueue_ and counts it in tasks_. create()
 * must be used, since it also sets the delegates, and the destructor waits for running work before
 * the members go.
 */
#include "ui-agent/AppControlManager.h"

#include <exception>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared/base/ExecUtils.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/ui/AlertDialogs.h"
#include "ui-agent/AgentLink.h"
#include "ui-agent/ApprovalRequests.h"
#include "ui-agent/ApprovedNotificationsManager.h"
#include "ui-agent/PermissionRequestConversion.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/UIAgentMessage.h"
#include "ui-agent/Workspace.h"

namespace qm::uiagent {

namespace {

// Used for the log text only. The access type may come from a raw number in a notification, so a
// value outside the enumerators, such as 7, is possible and gives "unknown".
std::string accessTypeCaseName(AccessType type) {
    switch (type) {
        case AccessType::application:
            return "application";
        case AccessType::file:
            return "file";
        case AccessType::directory:
            return "directory";
        case AccessType::elevation:
            return "elevation";
    }
    return "unknown";
}

// Calls `make` only when nothing was given, so a test that passes its own collaborator never
// creates the real one or touches the shared instance.
template <class T, class Make>
std::shared_ptr<T> orMake(std::shared_ptr<T> given, Make make) {
    return given ? std::move(given) : make();
}

}  // namespace

std::shared_ptr<AppControlManager> AppControlManager::create(std::shared_ptr<UIAgentMessage> uiAgentMessage,
                                                             Collaborators collaborators) {
    std::shared_ptr<AppControlManager> hub(
        new AppControlManager(std::move(uiAgentMessage), std::move(collaborators)));
    // Delegates can only be set here: inside the constructor no shared_ptr owns the hub yet, so no
    // weak pointer to it exists. They are weak because the hub owns these objects, and strong ones
    // would form a cycle that keeps the hub from ever being destroyed.
    const std::weak_ptr<AppControlManager> weakHub = hub;
    hub->communication_->setDelegate(weakHub);
    hub->notificationsManager_->setDelegate(weakHub);
    hub->updateManager_->setDelegate(weakHub);
    hub->requestAccessWindow_->setDelegate(weakHub);
    hub->captchaWindow_->delegate = weakHub;
    return hub;
}

// Members are initialised in the order the class declares them, not the order written here.
// storage_ must stay declared before approvedNotificationsManager_ and updateManager_, whose
// defaults read it through `this`; declared later, it would be read before it is set.
AppControlManager::AppControlManager(std::shared_ptr<UIAgentMessage> uiAgentMessage,
                                     Collaborators collaborators)
    : storage_(orMake(std::move(collaborators.storage), [] { return SessionStorage::shared(); })),
      qmNetworkRequest_(orMake(std::move(collaborators.qmNetworkRequest),
                               [] { return std::make_shared<QMNetworkRequest>(); })),
      approvedNotificationsManager_(
          orMake(std::move(collaborators.approvedNotificationsManager),
                 [this] { return std::make_shared<ApprovedNotificationsManager>(storage_); })),
      notificationsManager_(orMake(std::move(collaborators.notificationsManager),
                                   [] { return std::make_shared<NotificationsManager>(); })),
      updateManager_(orMake(std::move(collaborators.updateManager),
                            [this] {
                                UpdateManager::Collaborators made;
                                made.network = std::make_shared<QMNetworkRequest>();
                                // Shares the hub's storage, so the update manager and the hub work
                                // on the same session settings; only the request object is
                                // separate.
                                made.storage = storage_;
                                return UpdateManager::create(std::move(made));
                            })),
      communication_(orMake(std::move(collaborators.communication),
                            [&uiAgentMessage]() -> std::shared_ptr<AgentLink> {
                                return std::make_shared<UIAgentCommunicationLink>(
                                    UIAgentCommunication::create(uiAgentMessage));
                            })),
      requestAccessWindow_(orMake(std::move(collaborators.requestAccessWindow),
                                  [] { return std::make_shared<RequestAccessWindow>(); })),
      captchaWindow_(orMake(std::move(collaborators.captchaWindow), [] { return CaptchaWindow::create(); })),
      workspace_(orMake(std::move(collaborators.workspace),
                        []() -> std::shared_ptr<Workspace> { return std::make_shared<LocalWorkspace>(); })),
      mainQueue_(collaborators.mainQueue.value_or(DispatchQueue::main())),
      workQueue_(collaborators.workQueue.value_or(DispatchQueue::global())) {
    // Shares the lifetime of this token, not of the hub: a flow that reaches
    // the hub through it never becomes the hub's last owner, and every such
    // flow has ended before the hub's members go.
    approvalDelegate_ = std::shared_ptr<ApprovalRequestsDelegate>(
        std::make_shared<int>(0), static_cast<ApprovalRequestsDelegate*>(this));
    // Made last, in the body, because it takes the token above as well as the storage, request
    // object and queues, which must all be set by then.
    approvalRequests_ =
        std::make_unique<ApprovalRequests>(storage_, approvalDelegate_, qmNetworkRequest_,
                                           approvedNotificationsManager_, mainQueue_, workQueue_);
}

AppControlManager::~AppControlManager() {
    // Ends the approval-request flows (cancelling their server calls) while
    // everything they use is still here.
    approvalRequests_.reset();
    approvalDelegate_.reset();
    // Tasks hold a bare `this`, so the members must outlive the last of them. For the same reason
    // a task must never release the hub's last owner: the destructor would then wait for the very
    // task it runs in.
    tasks_.wait();
}

// `work` may capture a bare `this`, because tasks_ counts it and the destructor waits for that
// count. Work put on a queue directly has no such cover and must hold what it uses itself.
void AppControlManager::startTask(std::function<void()> work) {
    tasks_.async(workQueue_, std::move(work));
}

bool AppControlManager::waitUntilIdle(std::chrono::milliseconds bound) const {
    // Shared with the notify block, which may run after this call gave up. With a bound of 100 ms
    // and a task of 300 ms the call returns false at 100 ms, and the block still finds a live
    // promise at 300 ms.
    auto idle = std::make_shared<std::promise<void>>();
    auto future = idle->get_future();
    tasks_.notify(workQueue_, [idle] { idle->set_value(); });
    return future.wait_for(bound) == std::future_status::ready;
}

void AppControlManager::showRequestAccessWindow(const NotificationFileInfo& fileInfo, AccessType accessType) {
    Logger::shared()->info("Application Control: Showing request access window for file '" +
                           fileInfo.fullPath() + "', process '" + fileInfo.processName() + "', username '" +
                           fileInfo.username() + "', accessType '" + accessTypeCaseName(accessType) + "'");
    // Captures the window and copies of the item, not the hub, so the block stays valid when the
    // caller's references, or the hub itself, are gone by the time it runs.
    mainQueue_.async(
        [window = requestAccessWindow_, fileInfo, accessType] { window->show(fileInfo, accessType); });
}

void AppControlManager::showBlockedNotification(const XPCData& infoData) {
    // An optional, so that the item can be filled inside the try and used after it; past the catch
    // it always holds a value.
    std::optional<NotificationFileInfo> fileInfo;
    try {
        fileInfo = decodeWithFullErrorDescription<NotificationFileInfo>(
            std::string(infoData.begin(), infoData.end()));
    } catch (const std::exception&) {
        Logger::shared()->error("Application Control: Cannot decode received blocked notification");
        return;
    }
    switch (fileInfo->actionType()) {
        case QMEventActionType::delete_:
        case QMEventActionType::move:
        case QMEventActionType::read:
        case QMEventActionType::write:
            notificationsManager_->showBlockedFileNotification(*fileInfo);
            return;
        case QMEventActionType::execute:
            // The action id matters only when self-approval is allowed: denyWithRequest then
            // passes true, any other id false. Without self-approval the item gets the plain
            // blocked-application notification whatever its action id.
            if (fileInfo->isSelfApprovalAllowed())
                notificationsManager_->showSelfApproveNotification(
                    *fileInfo, fileInfo->actionId() == QMPolicyActionId::denyWithRequest);
            else
                notificationsManager_->showBlockedApplicationNotification(*fileInfo);
            return;
        // Elevations end here too, as they have no blocked notification; theirs are reached
        // through notificationsManager().
        default:
            Logger::shared()->error("Application Control: Cannot show blocked notification for action: " +
                                    std::string(caseName(fileInfo->actionType())));
            return;
    }
}

void AppControlManager::refreshApprovedNotifications() {
    approvalRequests_->refreshApprovedNotifications();
}

void AppControlManager::stopUpdateManager() {
    mainQueue_.async([updateManager = updateManager_] { updateManager->stop(); });
}

void AppControlManager::restartUpdateManager() {
    // Stop and start share one block, so no other main-queue work can run between them and find
    // the manager stopped.
    mainQueue_.async([updateManager = updateManager_] {
        updateManager->stop();
        updateManager->start();
    });
}

std::shared_ptr<ElevationNotifications> AppControlManager::notificationsManager() {
    return notificationsManager_;
}

void AppControlManager::sendSettingsToAgent(std::function<void()> done) {
    const UIAgentSettings settings = storage_->uiAgentSettings();
    try {
        // Texts that are no UTF-8 cannot be written as JSON.
        (void)settings.toJSON().dump();
    } catch (const std::exception&) {
        Logger::shared()->error("Application Control: Cannot encode UIAgent settings");
        // Runs on the caller's stack, unlike an answer from the agent, so a caller must not hold a
        // lock that `done` also takes.
        if (done) done();
        return;
    }
    // `done` may be empty here, as the overload below passes it so; the link has to accept that.
    communication_->saveSettings(settings, std::move(done));
}

void AppControlManager::sendSettingsToAgent() {
    // The typed empty function picks the overload above; a call without arguments would start this
    // method again, and so a new task, without end.
    startTask([this] { sendSettingsToAgent(std::function<void()>{}); });
}

void AppControlManager::doNotShow(const std::string& path, const NotificationFileInfo& fileInfo) {
    // Path and item are copied into the task, since the caller's references need not last until it
    // runs.
    startTask([this, path, fileInfo] {
        Logger::shared()->info("Application Control: Do not show notifications for " + fileInfo.fullPath() +
                               ", process " + fileInfo.processName() + " and username " +
                               fileInfo.username());
        communication_->doNotShow(path, fileInfo.username(), fileInfo.actionId(), fileInfo.actionType(),
                                  fileInfo.processName(), {});
    });
}

void AppControlManager::selfApprove(const NotificationFileInfo& fileInfo) {
    // No request is sent yet: this only shows the captcha, and the approval goes out through a
    // separate call of sendSelfApproveRequest.
    mainQueue_.async([window = captchaWindow_, fileInfo] { window->show(fileInfo); });
}

void AppControlManager::sendRequestAccess(const NotificationFileInfo& fileInfo, const std::string& email,
                                          const std::string& message, bool attachFileCopy) {
    approvalRequests_->sendRequestAccess(fileInfo, email, message, attachFileCopy);
}

void AppControlManager::sendSelfApproveRequest(const NotificationFileInfo& fileInfo) {
    approvalRequests_->sendSelfApproveRequest(fileInfo);
}

void AppControlManager::captchaRetryLimitReached() {
    Logger::shared()->error("Application Control: CAPTCHA reached max retry limit. Canceled.");
}

void AppControlManager::runApprovedFile(const std::string& path) {
    // Only a bundle ending in ".app" is opened as an application. If the helper returns
    // /Applications/Demo.app, that bundle is opened and not the file inside it; with no bundle, or
    // one with another ending, the full original path is started as an executable.
    const auto bundle = QMFileHelper::substringToLastBundle(path);
    if (bundle && bundle->ends_with(".app")) {
        Logger::shared()->info("Application Control: Running application from path: " + *bundle);
        workspace_->openFile(*bundle);
        return;
    }
    Logger::shared()->info("Application Control: Running executable from path: " + path);
    try {
        ExecUtils::run(path, {}, false);
    } catch (const std::exception& error) {
        Logger::shared()->error("Application Control: Could not execute file " + path + ". " + error.what());
    }
}

void AppControlManager::agentConnected() {
    startTask([this] {
        // Three outcomes, because a refusal by the user and an error while registering need
        // different alerts; an exception stands for the error and carries its text.
        enum class Outcome { allowed, refused, failed };
        Outcome outcome = Outcome::allowed;
        std::string failure;
        try {
            outcome = notificationsManager_->registerNotifications() ? Outcome::allowed : Outcome::refused;
        } catch (const std::exception& error) {
            outcome = Outcome::failed;
            failure = error.what();
        }
        if (outcome == Outcome::allowed) return;
        // This block is not counted in tasks_ and may run after the hub is gone, so it captures
        // the workspace and copies of the task's locals, never `this`.
        mainQueue_.async([workspace = workspace_, outcome, failure] {
            if (outcome == Outcome::failed)
                AlertDialogs::show(notificationsFailedTitle, failure + notificationsFailedSuffix,
                                   AlertStyle::warning);
            else
                AlertDialogs::show(notificationsRefusedTitle, notificationsRefusedText, AlertStyle::critical);
            NotificationAccessHelper::openNotificationSettings(*workspace);
        });
    });
}

void AppControlManager::agentConnectionInterrupted() {
    communication_->resendEndpointAfterInterruption();
}

void AppControlManager::agentConnectionFailed() {
    communication_->restartAfterFailure();
}

bool AppControlManager::updateApplication(const std::string& path, VersionCompareResult compareResult) {
    // Turns the link's callback into a blocking call and needs exactly one reply. With none, get()
    // would wait for ever, as the local pointer keeps the promise alive; a second set_value would
    // throw. Never call this on the thread that delivers the reply.
    auto replied = std::make_shared<std::promise<bool>>();
    auto answer = replied->get_future();
    communication_->updateQuillmarkApp(path, compareResult,
                                       [replied](bool result) { replied->set_value(result); });
    return answer.get();
}

std::optional<std::string> AppControlManager::savedUpdateHash() {
    return storage_->uiAgentSettings().updateHash;
}

void AppControlManager::saveUpdateHash(const std::string& hash) {
    // Reads the whole settings, changes the hash alone and writes them back, so the other settings
    // go to the agent unchanged.
    auto settings = storage_->uiAgentSettings();
    settings.updateHash = hash;
    storage_->setUIAgentSettings(std::move(settings));
    auto handedOver = std::make_shared<std::promise<void>>();
    auto done = handedOver->get_future();
    sendSettingsToAgent([handedOver] { handedOver->set_value(); });
    // Waits for the hand-over before stopping the link, because stopping first could cut off the
    // message with the new hash. The wait also ends when the settings cannot be encoded, since
    // `done` runs in that case too.
    done.wait();
    communication_->stop();
}

QMPermissionRequest AppControlManager::makePermissionRequest(const NotificationFileInfo& fileInfo,
                                                             bool sendNotification,
                                                             std::string requestorReason,
                                                             std::string requestorEmailAddress,
                                                             bool isSelfApproval, int64_t osType) {
    return toPermissionRequest(fileInfo, sendNotification, std::move(requestorReason),
                               std::move(requestorEmailAddress), isSelfApproval, osType);
}

void AppControlManager::showApprovedNotification(const std::string& filePath, QMNotificationType type) {
    notificationsManager_->showApprovedNotification(filePath, type);
}

void AppControlManager::removeDoNotShow(const std::string& filePath, std::function<void()> done) {
    communication_->removeDoNotShow(filePath, std::move(done));
}

}  // namespace qm::uiagent
