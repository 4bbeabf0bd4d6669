#pragma once

#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>
#include <string>

#include "app/AppDelegateCollaborators.h"
#include "app/AppStatusMenuControl.h"

class QAction;

namespace qm::app {

// The application's status item: its icon in the system tray where there is
// one, and its menu, whose items carry tags by group: 2 needs the agent, 4
// decorates the debug group, 5 is the save-logs item (debug and needs the
// agent), 0 is always shown. Main thread only.
class StatusBarMenu : public AppStatusMenuControl {
  public:
    static constexpr const char* menuTitle = "Quillmark Menu";
    static constexpr const char* iconName = "StatusBar-icon-black";
    static constexpr int iconSide = 20;
    static constexpr const char* saveSystemLogsTitle = "Save System Logs";
    static constexpr const char* savingSystemLogsTitle = "Saving System Logs...";

    // None when the icon cannot be loaded: then there is no status item.
    static std::shared_ptr<StatusBarMenu> make(const std::string& iconPath,
                                               std::weak_ptr<StatusMenuActions> actions);
    StatusBarMenu(QImage icon, std::weak_ptr<StatusMenuActions> actions);
    ~StatusBarMenu() override;

    void setMenuItemsEnabled(bool enabled) override;
    void setDebugItemsVisible(bool visible) override;
    void setSaveSystemLogsState(bool enabled, bool saving) override;

    QMenu& menu() { return menu_; }
    // None where the desktop has no tray (offscreen): the menu exists alone.
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    const QImage& icon() const { return icon_; }
    static int tag(const QAction& action);

  private:
    QAction* addItem(const char* title, int tag, void (StatusMenuActions::*action)());
    QAction* addSeparator(int tag);

    QImage icon_;
    std::weak_ptr<StatusMenuActions> actions_;
    QMenu menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace qm::app
