/*
 * Builds the status menu once and afterwards changes its items by tag, not by pointer or title.
 * The setters walk all the menu's actions, so a new item's tag decides which of them reach it.
 * Clicks go to the actions object, which the menu does not own.
 */
#include "app/widgets/StatusBarMenu.h"

#include <QAction>
#include <QPixmap>

namespace qm::app {

std::shared_ptr<StatusBarMenu> StatusBarMenu::make(const std::string& iconPath,
                                                   std::weak_ptr<StatusMenuActions> actions) {
    QImage icon;
    if (!icon.load(QString::fromStdString(iconPath)) || icon.isNull()) return nullptr;
    return std::make_shared<StatusBarMenu>(std::move(icon), std::move(actions));
}

// Keeping the aspect ratio means a 40 by 20 image becomes 20 by 10, not a square.
StatusBarMenu::StatusBarMenu(QImage icon, std::weak_ptr<StatusMenuActions> actions)
    : icon_(icon.scaled(iconSide, iconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)),
      actions_(std::move(actions)) {
    menu_.setTitle(menuTitle);
    menu_.setObjectName(menuTitle);

    QAction* debug = addItem("Debug Option Enabled", 4, nullptr);
    debug->setEnabled(false);
    debug->setVisible(false);
    addItem(saveSystemLogsTitle, 5, &StatusMenuActions::saveSystemLogsPressed)->setVisible(false);
    addSeparator(4)->setVisible(false);
    addItem("Blocked Items", 2, &StatusMenuActions::blockedItemsPressed)->setEnabled(false);
    addItem("Reset History", 2, &StatusMenuActions::resetHistoryPressed)->setEnabled(false);
    addItem("Rapid Check-in", 2, &StatusMenuActions::rapidCheckinPressed)->setEnabled(false);
    addSeparator(0);
    addItem("Realtime Unified Audit", 2, &StatusMenuActions::realtimeUnifiedAuditPressed)->setEnabled(false);

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(icon_)));
        tray_->setToolTip(menuTitle);
        tray_->setContextMenu(&menu_);
        tray_->show();
    }
}

StatusBarMenu::~StatusBarMenu() {
    // The tray icon does not own the menu, so it lets go of it before either member is destroyed.
    if (tray_) tray_->setContextMenu(nullptr);
}

int StatusBarMenu::tag(const QAction& action) {
    return action.data().toInt();
}

QAction* StatusBarMenu::addItem(const char* title, int tag, void (StatusMenuActions::*action)()) {
    QAction* item = menu_.addAction(title);
    item->setData(tag);
    // A null action leaves the item unconnected. The handler holds a weak pointer, so a click
    // after the actions object is gone does nothing.
    if (action)
        QObject::connect(item, &QAction::triggered, [weakActions = actions_, action] {
            if (const auto actions = weakActions.lock()) ((*actions).*action)();
        });
    return item;
}

QAction* StatusBarMenu::addSeparator(int tag) {
    QAction* separator = menu_.addSeparator();
    separator->setData(tag);
    return separator;
}

void StatusBarMenu::setMenuItemsEnabled(bool enabled) {
    for (QAction* item : menu_.actions()) {
        const int itemTag = tag(*item);
        // Of the tags in use, this leaves 2 and 5. The save-logs item is therefore also set by
        // setSaveSystemLogsState, and the later call decides.
        if (itemTag != 0 && itemTag != 1 && itemTag != 3 && itemTag != 4) item->setEnabled(enabled);
    }
}

void StatusBarMenu::setDebugItemsVisible(bool visible) {
    for (QAction* item : menu_.actions()) {
        const int itemTag = tag(*item);
        if (itemTag == 4 || itemTag == 5) item->setVisible(visible);
    }
}

// Found by tag because its title changes while saving.
void StatusBarMenu::setSaveSystemLogsState(bool enabled, bool saving) {
    for (QAction* item : menu_.actions()) {
        if (tag(*item) != 5) continue;
        item->setEnabled(enabled);
        item->setText(saving ? savingSystemLogsTitle : saveSystemLogsTitle);
    }
}

}  // namespace qm::app
