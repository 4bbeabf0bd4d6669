/*
 * Renders the status menu and the application's alerts offscreen and checks each picture against
 * the texts it must show. Both tests work from a table: a row gives the screenshot's name and what
 * to display, and the loop builds a new widget, shows it, runs the main loop until it is visible,
 * settles it and takes the picture. A failed wait ends the whole test, while a failed picture
 * check lets the remaining rows run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QMessageBox>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/testing/OffscreenWidgets.h"
#include "app/widgets/StatusBarMenu.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/ui/QtAlertPresenter.h"

namespace qm::app {
namespace menuscreenshot_tests {

using ::testing::IsEmpty;

// Gives the menu something to call: the test only displays the menu and presses nothing, so the
// handlers can be empty.
class NoActions : public StatusMenuActions {
  public:
    void blockedItemsPressed() override {}
    void realtimeUnifiedAuditPressed() override {}
    void resetHistoryPressed() override {}
    void rapidCheckinPressed() override {}
    void saveSystemLogsPressed() override {}
};

// The menu as a user opens it from the status item, in each of its states.
TEST(AppMenuScreenshotTest, MenuScreenshotsFreshLinkedDebugAndSaving) {
    test::offscreenApplication();
    QImage icon(40, 40, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, so without the fill the icon's content would be
    // undefined.
    icon.fill(Qt::black);
    const auto actions = std::make_shared<NoActions>();
    const std::vector<std::string> always = {"Blocked Items", "Reset History", "Rapid Check-in",
                                             "Realtime Unified Audit"};
    struct State {
        const char* name;
        // Applied to a newly built menu, so it must make every call its state needs; nothing
        // carries over from the row before, which is why the debug rows enable the items again.
        std::function<void(StatusBarMenu&)> set;
        std::vector<std::string> texts;
    };
    const State states[] = {
        {"menu-fresh", [](StatusBarMenu&) {}, always},
        {"menu-linked", [](StatusBarMenu& menu) { menu.setMenuItemsEnabled(true); }, always},
        {"menu-debug-options",
         [](StatusBarMenu& menu) {
             menu.setMenuItemsEnabled(true);
             menu.setDebugItemsVisible(true);
         },
         {"Debug Option Enabled", "Save System Logs", "Blocked Items", "Reset History", "Rapid Check-in",
          "Realtime Unified Audit"}},
        {"menu-saving-system-logs",
         [](StatusBarMenu& menu) {
             menu.setMenuItemsEnabled(true);
             menu.setDebugItemsVisible(true);
             // With this call the item is expected to read "Saving System Logs..." where the row
             // above expects "Save System Logs".
             menu.setSaveSystemLogsState(false, true);
         },
         {"Debug Option Enabled", "Saving System Logs...", "Blocked Items", "Reset History", "Rapid Check-in",
          "Realtime Unified Audit"}},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        StatusBarMenu menu(icon, actions);
        state.set(menu);
        // popup() returns at once, unlike exec(), which would block here until the menu closed.
        menu.menu().popup(QPoint(1500, 30));
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                test::settleWidgets();
                return menu.menu().isVisible();
            },
            std::chrono::seconds(20)));
        test::settleWidgets();
        EXPECT_THAT(test::checkScreenshot(menu.menu(), state.name, state.texts).problems, IsEmpty());
        menu.menu().hide();
    }
}

// The main application's alerts as the Qt presenter shows them.
TEST(AppMenuScreenshotTest, AlertScreenshots) {
    test::offscreenApplication();
    struct Shot {
        const char* name;
        Alert alert;
    };
    const Shot shots[] = {
        {"alert-grant-full-disk-access",
         {AppDelegate::fullDiskAccessTitle, AppDelegate::fullDiskAccessText, AlertStyle::informational}},
        {"alert-system-logs-saved",
         {AppDelegate::logsSavedTitle, AppDelegate::logsSavedText, AlertStyle::informational}},
        {"alert-cannot-save-system-logs",
         {AppDelegate::logsNotSavedTitle, AppDelegate::logsNotSavedText, AlertStyle::critical}},
        {"alert-error-running-quillmark",
         {AppDelegate::outsideApplicationsTitle, AppDelegate::outsideApplicationsText, AlertStyle::critical}},
    };
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.name);
        const auto box = QtAlertPresenter::makeMessageBox(shot.alert);
        // Shown without exec(), which would wait for an answer that nobody gives.
        box->show();
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                test::settleWidgets();
                return box->isVisible();
            },
            std::chrono::seconds(20)));
        test::settleWidgets();
        // The expected title and text come from the alert itself, so a reworded message needs no
        // change here; only the button's "OK" is spelled out.
        EXPECT_THAT(
            test::checkScreenshot(*box, shot.name, {shot.alert.title, shot.alert.informativeText, "OK"})
                .problems,
            IsEmpty());
    }
}

}  // namespace menuscreenshot_tests
}  // namespace qm::app
