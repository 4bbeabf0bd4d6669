/*
 * Posts the UI agent's user notifications and turns the answers into calls on the delegate. A show
 * method builds a content whose category fixes its buttons and, where an answer needs data, puts
 * that data in the user info; deliver then adds it to the centre on the delivery queue. An answer
 * comes back through didReceive to handle, which picks a route by category and reads the data from
 * the user info again, so the manager itself remembers nothing about what it posted. The buttons
 * depend on the categories being registered, which registerNotifications does once permission is
 * there.
 */
#include "ui-agent/NotificationsManager.h"

#include <nlohmann/json.hpp>
#include <random>

#include "shared/base/Logger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm::uiagent {

namespace {

// These identifiers tie three places together: registerCategories gives each one its buttons, the
// show methods stamp one on the content, and handle compares the answer's category with them. A
// new category has to be added in all three.
constexpr const char* kDefaultBlocked = "DEFAULT_BLOCKED";
constexpr const char* kSelfApproveWithRequest = "DEFAULT_SELF_APPROVE_WITH_REQUEST";
constexpr const char* kSelfApprove = "DEFAULT_SELF_APPROVE";
constexpr const char* kAppApproved = "APP_APPROVED";
constexpr const char* kDefaultApproved = "DEFAULT_APPROVED";
constexpr const char* kElevationAllowed = "ELEVATION_ALLOWED";

// The closing slash makes the prefix test match only what lies below this folder.
constexpr const char* kSystemSettingsExtensions = "/System/Library/ExtensionKit/Extensions/";

// The centre hands raw back when the button is pressed, the user reads title, and caseName serves
// the log line about a wrong action.
struct ActionEntry {
    NotificationAction action;
    std::string_view raw;
    std::string_view title;
    std::string_view caseName;
};
// Each enumerator of NotificationAction needs a row here, and the raw texts must differ, because
// the lookup by raw value takes the first match.
constexpr ActionEntry kActions[] = {
    {NotificationAction::requestAccess, "REQUEST_ACCESS", "Request Access", "requestAccess"},
    {NotificationAction::dontShowAgain, "DONT_SHOW_AGAIN", "Don't Show Again", "dontShowAgain"},
    {NotificationAction::selfApprove, "SELF_APPROVE", "Self-Approve", "selfApprove"},
    {NotificationAction::runNow, "RUN_NOW", "Run Now", "runNow"},
};

const ActionEntry& entry(NotificationAction action) {
    for (const auto& candidate : kActions)
        if (candidate.action == action) return candidate;
    // Reached only for a value without a row, which would then pass as Request Access.
    return kActions[0];
}

UNNotificationAction button(NotificationAction action) {
    return {std::string(rawValue(action)), std::string(buttonTitle(action))};
}

// A version-4 UUID in its upper-case text form.
std::string newUUIDText() {
    // One generator per thread, seeded at its first use there, so concurrent calls share no state
    // and need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    uint64_t high = generator(), low = generator();
    // Puts the version digit 4 in bits 12 to 15, which print as the thirteenth digit: a high word
    // ending in ABCD then ends in 4BCD.
    high = (high & ~0xf000ull) | 0x4000ull;
    // Sets the top two bits to the variant 10, so the seventeenth digit is 8, 9, A or B: a leading
    // F (1111) becomes B (1011).
    low = (low & ~(0xc000ull << 48)) | (0x8000ull << 48);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        const uint64_t word = i < 16 ? high : low;
        // Digits are read from the top of each word down: i = 0 shifts by 60, i = 15 by 0, and i =
        // 16 starts at 60 again in the low word.
        const int shift = 60 - 4 * (i % 16);
        // Gives groups of 8, 4, 4, 4 and 12 digits, 36 characters with the dashes.
        if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
        text += digits[(word >> shift) & 0xf];
    }
    return text;
}

// Fills what the kinds have in common and leaves userInfo empty; a kind whose answer needs data
// sets it afterwards.
UNNotificationContent baseContent(std::string title, std::string body, std::string category,
                                  std::string thread) {
    UNNotificationContent content;
    content.title = std::move(title);
    content.body = std::move(body);
    content.categoryIdentifier = std::move(category);
    content.sound = UNNotificationSound::defaultSound();
    content.interruptionLevel = UNNotificationInterruptionLevel::active;
    content.threadIdentifier = std::move(thread);
    return content;
}

// The last component of a path, or the whole path when it has none.
std::string lastPathComponent(const std::string& path) {
    // Trailing slashes go first, so /a/Sharing.appex/ yields Sharing.appex and not an empty text.
    // The root stays as it is, because the loop keeps one character.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos || slash + 1 == trimmed.size()) return path;
    return trimmed.substr(slash + 1);
}

}  // namespace

std::string_view rawValue(NotificationAction action) {
    return entry(action).raw;
}

std::string_view buttonTitle(NotificationAction action) {
    return entry(action).title;
}

// The match is exact, case included: RUN_NOW gives runNow, run_now gives none.
std::optional<NotificationAction> notificationActionFromRawValue(std::string_view text) {
    for (const auto& candidate : kActions)
        if (candidate.raw == text) return candidate.action;
    return std::nullopt;
}

NotificationsManager::NotificationsManager(std::shared_ptr<UNUserNotificationCenter> center,
                                           DispatchQueue deliveryQueue)
    : center_(std::move(center)), deliveryQueue_(std::move(deliveryQueue)) {
    // Goes through the member because the parameter has been moved from. The centre gets a plain
    // pointer to this object, so the destructor has to take it back.
    center_->setDelegate(this);
}

NotificationsManager::~NotificationsManager() {
    // If another manager has since made itself the centre's delegate, its registration is left
    // alone.
    if (center_->delegate() == this) center_->setDelegate(nullptr);
}

bool NotificationsManager::isNotificationsGranted() const {
    const auto status = center_->notificationSettings().authorizationStatus;
    // Provisional permission counts as granted; deliver repeats this test on its own reference to
    // the centre and must stay in step.
    return status == UNAuthorizationStatus::authorized || status == UNAuthorizationStatus::provisional;
}

void NotificationsManager::registerCategories() {
    using A = NotificationAction;
    // The call replaces the centre's whole set, so all six are given together. The two categories
    // without buttons are registered too.
    center_->setNotificationCategories({
        {kDefaultBlocked, {button(A::requestAccess), button(A::dontShowAgain)}},
        {kSelfApproveWithRequest,
         {button(A::selfApprove), button(A::requestAccess), button(A::dontShowAgain)}},
        {kSelfApprove, {button(A::selfApprove), button(A::dontShowAgain)}},
        {kAppApproved, {button(A::runNow)}},
        {kDefaultApproved, {}},
        {kElevationAllowed, {}},
    });
}

bool NotificationsManager::registerNotifications() {
    // With permission already there the user is not asked again, but the categories still have to
    // be registered for the buttons to appear.
    if (isNotificationsGranted()) {
        registerCategories();
        return true;
    }
    // The platform's error object: its localized description for the log,
    // and the description its user info carries, which a platform error has
    // and the manager's own refusal does not.
    std::string localizedDescription;
    std::optional<std::string> userInfoDescription;
    try {
        if (center_->requestAuthorization(UNAuthorizationOptionSound)) {
            registerCategories();
            // Reads the status afresh, so the result is what the centre holds after the request.
            return isNotificationsGranted();
        }
        // The refusal is not thrown here: only its text is borrowed for the log, and control falls
        // through to the common error path below.
        localizedDescription = NotificationManagerError::notificationsAreNotGranted().what();
    } catch (const UNError& error) {
        localizedDescription = error.what();
        userInfoDescription = error.what();
    }
    Logger::shared()->error("Notifications Manager: Error authorizing Notifications for UI Agent. " +
                            localizedDescription);
    throw NotificationManagerError::customError(
        userInfoDescription.value_or("Register notifications error."));
}

// Encodes the item into the user info, from which handleBlockedAction rebuilds it when the answer
// comes. Only userInfo is filled; the callers move it into a content made by baseContent and drop
// the rest.
std::optional<UNNotificationContent> NotificationsManager::blockedContent(
    const NotificationFileInfo& fileInfo, AccessType accessType, const char* encodeFailure) const {
    std::string encoded;
    try {
        // dump throws when a string is not valid UTF-8, for example a path with the byte FF.
        // Nothing is posted then, since no button could be answered without the item.
        encoded = fileInfo.toJSON().dump();
    } catch (const std::exception&) {
        Logger::shared()->error(encodeFailure);
        return std::nullopt;
    }
    UNNotificationContent content;
    // The cast to int64_t matters: handleBlockedAction looks for exactly that alternative and
    // refuses an entry of another type.
    content.userInfo = {{blockedDataKey, UNData{std::move(encoded)}},
                        {accessTypeKey, static_cast<int64_t>(accessType)}};
    return content;
}

void NotificationsManager::showBlockedApplicationNotification(const NotificationFileInfo& fileInfo) {
    auto content =
        blockedContent(fileInfo, AccessType::application,
                       "Notifications Manager: Cannot encode request for blocked application notification");
    if (!content) return;
    auto base =
        baseContent("Application Blocked",
                    "To protect you from cybersecurity threats, " + fileInfo.fullPath() +
                        " has been blocked from executing. If you want to run this Application, you can "
                        "Request Access",
                    kDefaultBlocked, "APPLICATION_THREAD");
    base.userInfo = std::move(content->userInfo);
    Logger::shared()->debug("Notifications Manager: Showing application notification blocked: " +
                            fileInfo.processName());
    deliver(std::move(base));
}

// withRequest changes the body and the category together, so that the text offers Request Access
// exactly when the button is there. Title, thread and access type stay the same.
void NotificationsManager::showSelfApproveNotification(const NotificationFileInfo& fileInfo,
                                                       bool withRequest) {
    auto content = blockedContent(
        fileInfo, AccessType::application,
        "Notifications Manager: Cannot encode request for blocked self-approve application notification");
    if (!content) return;
    const std::string lead =
        "To protect you from cybersecurity threats, " + fileInfo.fullPath() +
        " has been blocked from executing. If you want to run this Application, you can ";
    auto base = withRequest ? baseContent("Application Blocked (Self-Approve)",
                                          lead + "Request Access or Self-Approve.", kSelfApproveWithRequest,
                                          "APPLICATION_SELF_APPROVE_THREAD")
                            : baseContent("Application Blocked (Self-Approve)", lead + "Self-Approve.",
                                          kSelfApprove, "APPLICATION_SELF_APPROVE_THREAD");
    base.userInfo = std::move(content->userInfo);
    Logger::shared()->debug("Notifications Manager: Showing application self-approve notification blocked: " +
                            fileInfo.processName());
    deliver(std::move(base));
}

void NotificationsManager::showBlockedFileNotification(const NotificationFileInfo& fileInfo) {
    // The file or directory distinction appears nowhere in the text; it travels only as the access
    // type.
    auto content =
        blockedContent(fileInfo, fileInfo.isDirectory() ? AccessType::directory : AccessType::file,
                       "Notifications Manager: Cannot encode request for blocked file notification");
    if (!content) return;
    auto base =
        baseContent("File Operation Blocked",
                    "Access to " + fileInfo.fullPath() +
                        " has been blocked by a storage policy. If you require access, please select Request "
                        "Access.",
                    kDefaultBlocked, "STORAGE_THREAD");
    base.userInfo = std::move(content->userInfo);
    Logger::shared()->debug("Notifications Manager: Showing file notification blocked: " +
                            fileInfo.fullPath());
    deliver(std::move(base));
}

void NotificationsManager::showRequestElevationNotification(const NotificationFileInfo& fileInfo) {
    auto content =
        blockedContent(fileInfo, AccessType::elevation,
                       "Notifications Manager: Cannot encode request for blocked application notification");
    if (!content) return;
    const std::string& path = fileInfo.fullPath();
    // For /System/Library/ExtensionKit/Extensions/Sharing.appex the body opens with "Sharing.appex
    // extension"; another path is shown whole and called an application.
    const std::string body =
        path.starts_with(kSystemSettingsExtensions)
            ? lastPathComponent(path) +
                  " extension is trying to modify your system settings. Request Quillmark Elevation or enter "
                  "an "
                  "administrator's username and password."
            : path +
                  " application requires elevated privileges. Request Quillmark Elevation or enter an "
                  "administrator's username and password.";
    // Shares the category of blocked items, so a click on the body requests access; the access
    // type in the user info tells the delegate that elevation is meant.
    auto base = baseContent("Request Quillmark Elevation", body, kDefaultBlocked, "ELEVATION_THREAD");
    base.userInfo = std::move(content->userInfo);
    Logger::shared()->debug("Notifications Manager: Showing elevation blocked notification: " +
                            fileInfo.processName());
    deliver(std::move(base));
}

void NotificationsManager::showElevationAllowedNotification(const NotificationFileInfo& fileInfo) {
    // No user info is attached, because handle does nothing for this category.
    auto content = baseContent("Elevation Allowed",
                               "For your convenience, Quillmark has elevated " + fileInfo.fullPath() +
                                   " to run as a local administrator.",
                               kElevationAllowed, "ELEVATION_THREAD");
    Logger::shared()->debug("Notifications Manager: Showing elevation allowed notification: " +
                            fileInfo.processName());
    deliver(std::move(content));
}

void NotificationsManager::showApprovedNotification(const std::string& filePath, QMNotificationType type) {
    std::optional<UNNotificationContent> content;
    // Only an approved execution gets the category with the Run Now button; elevation and storage
    // merely inform.
    switch (type) {
        case QMNotificationType::execute:
            content = baseContent(
                "Application Approved",
                "Your request to run " + filePath + " has been approved. You can now run this application.",
                kAppApproved, "APPROVED_THREAD");
            break;
        case QMNotificationType::elevation:
            content = baseContent("Elevation Approved",
                                  "Your request to elevate " + filePath +
                                      " has been approved. You can now run this application.",
                                  kDefaultApproved, "APPROVED_THREAD");
            break;
        case QMNotificationType::storage:
            content = baseContent(
                "File Operation Approved",
                "Your request for " + filePath + " has been approved. You can now access this file.",
                kDefaultApproved, "APPROVED_THREAD");
            break;
        // A notification with neither title nor body would show the user an
        // empty banner: after its line, nothing is posted.
        case QMNotificationType::unknown:
            Logger::shared()->error("Notifications Manager: Unknown notification type is not supported");
            return;
        case QMNotificationType::custom:
            Logger::shared()->error("Notifications Manager: custom notification type is not supported");
            return;
        case QMNotificationType::vdiRunNow:
            Logger::shared()->error("Notifications Manager: VDI notification type is not supported");
            return;
    }
    // Holds for a value outside the enumerators above, which would pass the switch without setting
    // a content.
    if (!content) return;
    content->userInfo = {{filePathKey, filePath}};
    deliver(std::move(*content));
}

void NotificationsManager::deliver(UNNotificationContent content) {
    // The task owns a reference to the centre and its own content and does not touch this, so it
    // does not depend on the manager still existing when it runs.
    deliveryQueue_.async([center = center_, content = std::move(content)] {
        // Read when the task runs, not when it was queued, so permission withdrawn in between
        // still stops the post. The drop is not logged.
        const auto status = center->notificationSettings().authorizationStatus;
        if (status != UNAuthorizationStatus::authorized && status != UNAuthorizationStatus::provisional)
            return;
        try {
            // A fresh identifier for each request, because the centre replaces an earlier
            // notification that has the same one.
            center->add(UNNotificationRequest{newUUIDText(), content});
        } catch (const UNError& error) {
            Logger::shared()->error(std::string("Notifications Manager: Cannot deliver notification. ") +
                                    error.what());
        }
    });
}

void NotificationsManager::willPresent(const UNNotification&,
                                       const std::function<void(unsigned)>& completion) {
    Logger::shared()->debug("Notifications Manager: Presenting notification...");
    completion(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionSound);
}

void NotificationsManager::didReceive(const UNNotificationResponse& response,
                                      const std::function<void()>& completion) {
    handle(response, completion);
}

void NotificationsManager::handle(const UNNotificationResponse& response,
                                  const std::function<void()>& completionHandler) {
    const std::string& category = response.notification.request.content.categoryIdentifier;
    const std::string& identifier = response.actionIdentifier;
    const UNUserInfo& userInfo = response.notification.request.content.userInfo;
    const bool isDefault = identifier == UNNotificationDefaultActionIdentifier;
    const bool isDismiss = identifier == UNNotificationDismissActionIdentifier;
    if (category == kDefaultBlocked) {
        if (!isDismiss) {
            // A click on the body, and also an identifier that names no action, counts as Request
            // Access. A close does nothing.
            const auto action = isDefault ? std::nullopt : notificationActionFromRawValue(identifier);
            handleBlockedAction(userInfo, action.value_or(NotificationAction::requestAccess));
        }
    } else if (category == kSelfApprove || category == kSelfApproveWithRequest) {
        if (!isDismiss) {
            // The same rule with another default: here a click on the body self-approves.
            const auto action = isDefault ? std::nullopt : notificationActionFromRawValue(identifier);
            handleBlockedAction(userInfo, action.value_or(NotificationAction::selfApprove));
        }
    } else if (category == kAppApproved) {
        // A click on the body is not taken as a wish to run the file; only the button is.
        if (identifier == rawValue(NotificationAction::runNow))
            handleRunNow(userInfo);
        else if (!isDefault && !isDismiss)
            Logger::shared()->error("Notifications Manager: Unknown notification action received " +
                                    identifier + " for category " + category);
    } else if (category == kDefaultApproved || category == kElevationAllowed) {
        // Nothing to do: these carry no choice.
    } else {
        Logger::shared()->error("Notifications Manager: Unknown notification category received " + category);
    }
    // No branch above returns early, so the centre also gets its completion after an answer that
    // was logged as an error. Calling an empty function would throw, hence the test.
    if (completionHandler) completionHandler();
}

void NotificationsManager::handleBlockedAction(const UNUserInfo& userInfo, NotificationAction action) {
    const auto data = userInfo.find(blockedDataKey);
    const auto type = userInfo.find(accessTypeKey);
    // get_if gives null for another type, so a missing key and a wrongly typed value end in the
    // same error.
    const UNData* bytes = data == userInfo.end() ? nullptr : std::get_if<UNData>(&data->second);
    const int64_t* number = type == userInfo.end() ? nullptr : std::get_if<int64_t>(&type->second);
    // The range is checked before the cast below, so 4 or -1 never becomes an AccessType.
    if (bytes == nullptr || number == nullptr || *number < 0 || *number > 3) {
        Logger::shared()->error("Notifications Manager: Cannot get data received from notification");
        return;
    }
    const auto accessType = static_cast<AccessType>(*number);
    std::optional<NotificationFileInfo> fileInfo;
    try {
        fileInfo = decodeWithFullErrorDescription<NotificationFileInfo>(bytes->bytes);
    } catch (const std::exception&) {
        Logger::shared()->error("Notifications Manager: Cannot parse data received from notification");
        return;
    }
    // RUN_NOW is a known raw value, so the lookup in handle lets it through; it belongs to
    // approved items and is refused here, before the delegate is involved.
    if (action == NotificationAction::runNow) {
        Logger::shared()->error("Notifications Manager: Wrong action " + std::string(entry(action).caseName) +
                                " received for Blocked category");
        return;
    }
    // Locking keeps the delegate alive during the call. If it is gone, the answer is dropped
    // without a log line.
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    switch (action) {
        case NotificationAction::requestAccess:
            delegate->showRequestAccessWindow(*fileInfo, accessType);
            break;
        case NotificationAction::dontShowAgain:
            delegate->doNotShow(fileInfo->fullPath(), *fileInfo);
            break;
        case NotificationAction::selfApprove:
            delegate->selfApprove(*fileInfo);
            break;
        // Refused above already; the label keeps the switch complete.
        case NotificationAction::runNow:
            break;
    }
}

void NotificationsManager::handleRunNow(const UNUserInfo& userInfo) {
    const auto found = userInfo.find(filePathKey);
    const std::string* path = found == userInfo.end() ? nullptr : std::get_if<std::string>(&found->second);
    // An empty path is refused like a missing one, so the delegate is not asked to run a file
    // without a name.
    if (path == nullptr || path->empty()) {
        Logger::shared()->error("Notifications Manager: Cannot get data received from Run Now notification");
        return;
    }
    if (const auto delegate = delegate_.lock()) delegate->runApprovedFile(*path);
}

}  // namespace qm::uiagent
