#pragma once

#include <map>
#include <memory>
#include <string>

#include <QWidget>

#include "platform/dispatch/Clock.h"
#include "ui-agent/MaintenanceModesListModel.h"

namespace qm {
class QMNetworkRequest;
}

namespace qm::uiagent {

class MaintenanceModeView;
class SessionStorage;

// The pop-up's content: the rows of the visible entries in list order, 300
// wide, on the window colour at 0.9 opacity with rounded corners. It is
// rebuilt on the main queue after each change of the list, keeping the rows
// of entries still visible and unchanged (their count-downs run on).
class MaintenancePopUpContent : public QWidget {
  public:
    static constexpr int contentWidth = 300;
    static constexpr int defaultPadding = 16;
    static constexpr int stackSpacing = 15;
    static constexpr double cornerRadius = 10;
    static constexpr double backgroundOpacity = 0.9;

    MaintenancePopUpContent(std::shared_ptr<MaintenanceModesListModel> mml,
                            std::shared_ptr<QMNetworkRequest> networkRequest,
                            std::shared_ptr<SessionStorage> sessionStorage, QWidget* parent = nullptr);
    ~MaintenancePopUpContent() override;

    // The rows on screen, in order.
    std::vector<MaintenanceModeView*> rows() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void rebuild();
    // Every row's End as wide as the widest: the buttons line up.
    void alignEndButtons();

    const std::shared_ptr<MaintenanceModesListModel> mml_;
    const std::shared_ptr<QMNetworkRequest> networkRequest_;
    const std::shared_ptr<SessionStorage> sessionStorage_;
    std::map<std::string, MaintenanceModeView*> rowsById_;
    std::vector<MaintenanceModeView*> rows_;
    std::shared_ptr<MaintenancePopUpContent*> self_;
};

// The borderless floating window in the top-right corner of the screen,
// shown while the list holds a visible entry. It never closes: the list
// shows and hides it.
class MaintenancePopUpWindow : public MaintenanceModesListModelDelegate,
                               public std::enable_shared_from_this<MaintenancePopUpWindow> {
  public:
    static std::shared_ptr<MaintenancePopUpWindow> create(
        std::shared_ptr<QMNetworkRequest> networkRequest = nullptr,
        std::shared_ptr<SessionStorage> sessionStorage = nullptr,
        std::shared_ptr<Clock> clock = currentClock());
    ~MaintenancePopUpWindow() override;
    MaintenancePopUpWindow(const MaintenancePopUpWindow&) = delete;
    MaintenancePopUpWindow& operator=(const MaintenancePopUpWindow&) = delete;

    const std::shared_ptr<MaintenanceModesListModel>& modes() const { return modes_; }
    QWidget* window() const { return window_.get(); }
    MaintenancePopUpContent* content() const { return content_; }

    void showMaintenanceWindow() override;
    void hideMaintenanceWindow() override;

  private:
    class Window;
    MaintenancePopUpWindow(std::shared_ptr<QMNetworkRequest> networkRequest,
                           std::shared_ptr<SessionStorage> sessionStorage, std::shared_ptr<Clock> clock);

    std::shared_ptr<MaintenanceModesListModel> modes_;
    std::unique_ptr<QWidget> window_;
    MaintenancePopUpContent* content_ = nullptr;
};

}  // namespace qm::uiagent
