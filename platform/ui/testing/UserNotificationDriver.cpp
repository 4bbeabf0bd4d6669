/*
 * Acts on the banners the shared notification centre lists, standing in for a user's mouse. A
 * press looks up the banner's window by identifier, sends a real click to one of its widgets, then
 * runs events until the centre no longer lists that identifier. The centre holds the state and is
 * asked afresh each time, so a result from banners() is a snapshot that later clicks do not
 * update.
 */
#include "platform/ui/testing/UserNotificationDriver.h"

#include <QAbstractButton>
#include <QTest>
#include <QWidget>
#include <stdexcept>

#include "platform/ui/WrappingLabel.h"
#include "platform/ui/testing/QtTestApplication.h"

namespace qm::test {

UserNotificationDriver::UserNotificationDriver(std::shared_ptr<UNUserNotificationCenter> center)
    : center_(std::move(center)) {}

std::vector<UserNotificationDriver::Banner> UserNotificationDriver::banners() const {
    std::vector<Banner> result;
    for (const auto& shown : center_->banners()) {
        const auto& content = shown.request.content;
        Banner banner{shown.request.identifier,
                      content.title,
                      content.body,
                      content.categoryIdentifier,
                      content.threadIdentifier,
                      {},
                      content.userInfo,
                      content.sound,
                      content.interruptionLevel,
                      shown.window};
        for (const auto& action : shown.actions) banner.buttons.push_back(action.title);
        result.push_back(std::move(banner));
    }
    return result;
}

// More banners than `count` also satisfy the wait, so a test that needs an exact number has to
// check banners() afterwards.
bool UserNotificationDriver::waitForBanners(size_t count, std::chrono::milliseconds bound) const {
    return runEventsUntil([&] { return center_->banners().size() >= count; }, bound);
}

// A banner listed without a window counts as not on screen, so the returned pointer is never null;
// the presses rely on that and let the exception through.
QWidget* UserNotificationDriver::window(const std::string& identifier) const {
    for (const auto& shown : center_->banners())
        if (shown.request.identifier == identifier && shown.window != nullptr) return shown.window;
    throw std::runtime_error("no banner " + identifier + " on screen");
}

void UserNotificationDriver::waitUntilGone(const std::string& identifier) const {
    runEventsUntil([&] {
        for (const auto& shown : center_->banners())
            if (shown.request.identifier == identifier) return false;
        return true;
    });
}

void UserNotificationDriver::pressBody(const std::string& identifier) const {
    QWidget* banner = window(identifier);
    auto* body = banner->findChild<WrappingLabel*>("body");
    // The click goes to the banner, not to the label, so the label's centre is mapped into the
    // banner's coordinates. Without a "body" label the banner's own centre is used.
    const QPoint at = body != nullptr ? body->mapTo(banner, body->rect().center()) : banner->rect().center();
    QTest::mouseClick(banner, Qt::LeftButton, Qt::NoModifier, at);
    waitUntilGone(identifier);
}

void UserNotificationDriver::pressButton(const std::string& identifier, const std::string& title) const {
    for (auto* button : window(identifier)->findChildren<QAbstractButton*>()) {
        if (button->text().toStdString() != title || !button->isVisible()) continue;
        QTest::mouseClick(button, Qt::LeftButton);
        waitUntilGone(identifier);
        // Returning here also ends the walk over the button pointers, which may not outlive the
        // banner.
        return;
    }
    throw std::runtime_error("no button \"" + title + "\" on banner " + identifier);
}

void UserNotificationDriver::pressClose(const std::string& identifier) const {
    auto* close = window(identifier)->findChild<QAbstractButton*>("close");
    if (close == nullptr) throw std::runtime_error("no close control on banner " + identifier);
    QTest::mouseClick(close, Qt::LeftButton);
    waitUntilGone(identifier);
}

}  // namespace qm::test
