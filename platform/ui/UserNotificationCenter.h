#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/root/Error.h"
#include "platform/root/ProcessWide.h"

class QObject;
class QWidget;

namespace qm {

// The user-notification centre of a program with windows. A notification is
// a banner window of our own in the top-right corner of the screen: title,
// body, the category's buttons in order and a close control; a click on the
// body is the default action, the close control the dismiss action. It stays
// until answered; the newest is on top, at most five are shown and an older
// one is withdrawn without an answer. Sounds are recorded, not played.
// Whether the program may post is kept per user in a small file; asking for
// it grants it (there is no prompt here) unless the user denied it. With the
// setting QUILLMARK_BANNER_FOLDER (a folder), every banner shown is also
// written down there for a person following a run: its title and body as one
// line of "banners.log" (tab between them) and its picture as
// "banner-<n>.png".

enum class UNAuthorizationStatus { notDetermined = 0, denied = 1, authorized = 2, provisional = 3 };

// Bit set of what a program asks to be allowed.
enum UNAuthorizationOptions : unsigned {
    UNAuthorizationOptionNone = 0,
    UNAuthorizationOptionBadge = 1,
    UNAuthorizationOptionSound = 2,
    UNAuthorizationOptionAlert = 4
};

// Bit set of how a notification is presented while the program is active.
enum UNNotificationPresentationOptions : unsigned {
    UNNotificationPresentationOptionNone = 0,
    UNNotificationPresentationOptionBadge = 1,
    UNNotificationPresentationOptionSound = 2,
    UNNotificationPresentationOptionList = 8,
    UNNotificationPresentationOptionBanner = 16
};

enum class UNNotificationInterruptionLevel { passive, active, timeSensitive, critical };

// The action identifiers of a click on the body and of the close control.
inline constexpr const char* UNNotificationDefaultActionIdentifier = "UNNotificationDefaultActionIdentifier";
inline constexpr const char* UNNotificationDismissActionIdentifier = "UNNotificationDismissActionIdentifier";

// The sound a notification plays; only its name is kept.
struct UNNotificationSound {
    std::string name;
    static UNNotificationSound defaultSound() { return {"default"}; }
    bool operator==(const UNNotificationSound&) const = default;
};

// A data value in a notification's user info, apart from a text.
struct UNData {
    std::string bytes;
    bool operator==(const UNData&) const = default;
};

using UNUserInfoValue = std::variant<int64_t, std::string, UNData>;
using UNUserInfo = std::map<std::string, UNUserInfoValue>;

struct UNNotificationAction {
    std::string identifier;
    std::string title;
    bool operator==(const UNNotificationAction&) const = default;
};

struct UNNotificationCategory {
    std::string identifier;
    std::vector<UNNotificationAction> actions;
    bool operator==(const UNNotificationCategory&) const = default;
};

struct UNNotificationContent {
    std::string title;
    std::string body;
    std::string categoryIdentifier;
    UNUserInfo userInfo;
    std::optional<UNNotificationSound> sound;
    UNNotificationInterruptionLevel interruptionLevel = UNNotificationInterruptionLevel::active;
    std::string threadIdentifier;
    bool operator==(const UNNotificationContent&) const = default;
};

// Without a trigger: shown at once.
struct UNNotificationRequest {
    std::string identifier;
    UNNotificationContent content;
};

struct UNNotification {
    UNNotificationRequest request;
};

struct UNNotificationResponse {
    UNNotification notification;
    std::string actionIdentifier;
};

struct UNNotificationSettings {
    UNAuthorizationStatus authorizationStatus = UNAuthorizationStatus::notDetermined;
};

// What fails in the centre: a refused authorization or a request that could
// not be added.
class UNError : public Error {
  public:
    using Error::Error;
};

// Called on the main thread. willPresent is asked while one of the program's
// windows is active and answers how to present; didReceive gets the user's
// answer. Each calls its completion once.
class UNUserNotificationCenterDelegate {
  public:
    virtual ~UNUserNotificationCenterDelegate() = default;
    virtual void willPresent(const UNNotification& notification,
                             const std::function<void(unsigned options)>& completion) = 0;
    virtual void didReceive(const UNNotificationResponse& response,
                            const std::function<void()>& completion) = 0;
};

class UNUserNotificationCenter : public std::enable_shared_from_this<UNUserNotificationCenter> {
  public:
    static constexpr int maximumBanners = 5;
    static constexpr const char* kBannerFolderSetting = "QUILLMARK_BANNER_FOLDER";

    // The authorization status is kept in `statusFile`.
    explicit UNUserNotificationCenter(std::filesystem::path statusFile);
    ~UNUserNotificationCenter();
    UNUserNotificationCenter(const UNUserNotificationCenter&) = delete;
    UNUserNotificationCenter& operator=(const UNUserNotificationCenter&) = delete;

    // The process's centre, its status in the user's own folder.
    static std::shared_ptr<UNUserNotificationCenter> current();

    // Not owned; the delegate clears itself before it goes. Any thread.
    void setDelegate(UNUserNotificationCenterDelegate* delegate);
    UNUserNotificationCenterDelegate* delegate() const;

    // Any thread. Not determined becomes authorized; denied stays denied
    // and answers false. Throws UNError when the status cannot be stored.
    bool requestAuthorization(unsigned options);
    UNNotificationSettings notificationSettings() const;
    void setNotificationCategories(std::vector<UNNotificationCategory> categories);
    std::vector<UNNotificationCategory> notificationCategories() const;

    // Any thread. Throws UNError when the request cannot be added; the
    // banner appears once the main queue runs.
    void add(const UNNotificationRequest& request);

    // The driver's side (tests and demos).
    struct Banner {
        UNNotificationRequest request;
        std::vector<UNNotificationAction> actions;  // the category's, in button order
        QWidget* window = nullptr;                  // null while not on screen
    };
    // Newest first; main thread.
    std::vector<Banner> banners() const;
    // Every request added, in order, whether shown or not; with the sounds played.
    std::vector<UNNotificationRequest> delivered() const;
    std::vector<UNNotificationSound> soundsPlayed() const;
    void setAuthorizationStatus(UNAuthorizationStatus status);
    // The options of every authorization request, in order.
    std::vector<unsigned> authorizationRequests() const;
    // The next add fails with this error text.
    void failNextAdd(std::string errorText);
    // Main thread: answers a banner as the user would, then withdraws it.
    void respond(const std::string& identifier, const std::string& actionIdentifier);

    // Test seam.
    class Scoped : public ProcessWide<UNUserNotificationCenter>::Scoped {
      public:
        explicit Scoped(std::shared_ptr<UNUserNotificationCenter> center);
    };

  private:
    struct Shown;
    void present(const UNNotificationRequest& request);
    void showBanner(const UNNotificationRequest& request);
    void recordShownBanner(const UNNotificationRequest& request, QWidget& window);
    void withdraw(const std::string& identifier);
    void placeBanners();
    UNAuthorizationStatus readStatusLocked() const;
    void writeStatusLocked(UNAuthorizationStatus status);

    const std::filesystem::path statusFile_;
    mutable std::mutex mutex_;
    UNUserNotificationCenterDelegate* delegate_ = nullptr;
    std::vector<UNNotificationCategory> categories_;
    std::vector<UNNotificationRequest> delivered_;
    std::vector<UNNotificationSound> sounds_;
    std::optional<std::string> failNextAdd_;
    // Main thread.
    int bannersRecorded_ = 0;
    std::vector<unsigned> authorizationRequests_;
    // Main thread only: the banners on screen, newest first.
    std::vector<std::unique_ptr<Shown>> shown_;
    // Takes the banners away when the application quits (main thread).
    std::unique_ptr<QObject> quitWatch_;
};

}  // namespace qm
