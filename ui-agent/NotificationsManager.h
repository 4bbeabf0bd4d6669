#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/Error.h"
#include "platform/ui/UserNotificationCenter.h"
#include "shared/models/QMApprovedFile.h"
#include "ui-agent/AccessType.h"
#include "ui-agent/UIAgentMessageDelegate.h"

namespace qm {
class NotificationFileInfo;
}  // namespace qm

namespace qm::uiagent {

// What the user's answer to a notification leads to; the hub implements it.
class NotificationsManagerDelegate {
  public:
    virtual ~NotificationsManagerDelegate() = default;
    virtual void showRequestAccessWindow(const NotificationFileInfo& fileInfo, AccessType accessType) = 0;
    virtual void doNotShow(const std::string& path, const NotificationFileInfo& fileInfo) = 0;
    virtual void selfApprove(const NotificationFileInfo& fileInfo) = 0;
    virtual void runApprovedFile(const std::string& path) = 0;
};

// The identifiers of the notification buttons.
enum class NotificationAction { requestAccess, dontShowAgain, selfApprove, runNow };

std::string_view rawValue(NotificationAction action);
std::string_view buttonTitle(NotificationAction action);
// None for a text that is no action's raw value.
std::optional<NotificationAction> notificationActionFromRawValue(std::string_view text);

class NotificationManagerError : public Error {
  public:
    enum class Case { customError, notificationsAreNotGranted };

    static NotificationManagerError customError(std::string message) {
        return {Case::customError, std::move(message)};
    }
    static NotificationManagerError notificationsAreNotGranted() {
        return {
            Case::notificationsAreNotGranted,
            "The application is not authorized to post user notifications. You can change this settings in "
            "Notifications menu in System Settings."};
    }
    Case kind() const { return kind_; }

  private:
    NotificationManagerError(Case kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Case kind_;
};

// The UI agent's one user of the notification centre: asks for permission,
// registers the categories, posts one notification per event reported to the
// user, and hands the user's answer to its delegate.
class NotificationsManager : public UNUserNotificationCenterDelegate, public ElevationNotifications {
  public:
    static constexpr const char* blockedDataKey = "BLOCKED_DATA_KEY";
    static constexpr const char* accessTypeKey = "ACCESS_TYPE_KEY";
    static constexpr const char* filePathKey = "FILE_PATH_KEY";

    // Becomes the centre's delegate. Deliveries run on `deliveryQueue`.
    explicit NotificationsManager(
        std::shared_ptr<UNUserNotificationCenter> center = UNUserNotificationCenter::current(),
        DispatchQueue deliveryQueue = DispatchQueue::global());
    ~NotificationsManager() override;
    NotificationsManager(const NotificationsManager&) = delete;
    NotificationsManager& operator=(const NotificationsManager&) = delete;

    void setDelegate(std::weak_ptr<NotificationsManagerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Throws NotificationManagerError (customError) when permission is
    // refused or cannot be asked for.
    virtual bool registerNotifications();
    bool isNotificationsGranted() const;
    void registerCategories();

    void showBlockedApplicationNotification(const NotificationFileInfo& fileInfo);
    void showSelfApproveNotification(const NotificationFileInfo& fileInfo, bool withRequest);
    void showBlockedFileNotification(const NotificationFileInfo& fileInfo);
    void showRequestElevationNotification(const NotificationFileInfo& fileInfo) override;
    void showElevationAllowedNotification(const NotificationFileInfo& fileInfo) override;
    void showApprovedNotification(const std::string& filePath, QMNotificationType type);
    // Posts unless permission was withdrawn; returns at once.
    void deliver(UNNotificationContent content);

    void willPresent(const UNNotification& notification,
                     const std::function<void(unsigned options)>& completion) override;
    void didReceive(const UNNotificationResponse& response, const std::function<void()>& completion) override;

    void handle(const UNNotificationResponse& response, const std::function<void()>& completionHandler);
    void handleBlockedAction(const UNUserInfo& userInfo, NotificationAction action);
    void handleRunNow(const UNUserInfo& userInfo);

  private:
    // The blocked kinds: the content carrying the item and its access type,
    // none when the item cannot be encoded (logged with `encodeFailure`).
    std::optional<UNNotificationContent> blockedContent(const NotificationFileInfo& fileInfo,
                                                        AccessType accessType,
                                                        const char* encodeFailure) const;

    const std::shared_ptr<UNUserNotificationCenter> center_;
    const DispatchQueue deliveryQueue_;
    std::weak_ptr<NotificationsManagerDelegate> delegate_;
};

}  // namespace qm::uiagent
