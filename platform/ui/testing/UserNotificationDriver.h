#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/UserNotificationCenter.h"

class QWidget;

namespace qm::test {

// Drives the notification centre as a user would: lists the banners on
// screen, clicks a body, a button or the close control (real clicks on the
// banner's widgets), and sets what the user decided about permission or
// makes the next add fail. Main thread.
class UserNotificationDriver {
  public:
    explicit UserNotificationDriver(std::shared_ptr<UNUserNotificationCenter> center);

    struct Banner {
        std::string identifier;
        std::string title;
        std::string body;
        std::string category;
        std::string thread;
        std::vector<std::string> buttons;  // titles, in order
        UNUserInfo userInfo;
        std::optional<UNNotificationSound> sound;
        UNNotificationInterruptionLevel interruptionLevel = UNNotificationInterruptionLevel::active;
        QWidget* window = nullptr;
    };

    // Newest first.
    std::vector<Banner> banners() const;
    // Runs events until `count` banners are on screen; false after `bound`.
    bool waitForBanners(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Each runs events until the banner is gone and the answer delivered.
    void pressBody(const std::string& identifier) const;
    void pressButton(const std::string& identifier, const std::string& title) const;
    void pressClose(const std::string& identifier) const;

    void setAuthorizationStatus(UNAuthorizationStatus status) const {
        center_->setAuthorizationStatus(status);
    }
    void failNextAdd(const std::string& errorText) const { center_->failNextAdd(errorText); }

  private:
    QWidget* window(const std::string& identifier) const;
    void waitUntilGone(const std::string& identifier) const;

    std::shared_ptr<UNUserNotificationCenter> center_;
};

}  // namespace qm::test
