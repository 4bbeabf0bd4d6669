#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "ui-agent/MaintenanceModeCounter.h"
#include "ui-agent/MaintenanceModeViewData.h"

class QLabel;
class QPushButton;

namespace qm {
class QMNetworkRequest;
}

namespace qm::uiagent {

class SessionStorage;

// One row of the maintenance pop-up: the mode's sentence, a bar filling from
// the start of its window to the end, and End with the count-down. The row
// ticks once when first shown and then every second on the clock; when the
// end has passed it stops and tells the list. End asks the management
// server to end the mode; a failure shows an alert and the row stays.
class MaintenanceModeView : public QWidget {
  public:
    static constexpr int progressAndButtonHeight = 25;
    // The bar's groove, centred in the height it shares with End.
    static constexpr int barThickness = 6;
    static constexpr int fontPixelSize = 14;

    MaintenanceModeView(MaintenanceModeViewData mode, std::shared_ptr<QMNetworkRequest> networkRequest,
                        std::shared_ptr<SessionStorage> sessionStorage,
                        std::function<void()> removeYourselfFromList, std::shared_ptr<Clock> clock,
                        QWidget* parent = nullptr);
    ~MaintenanceModeView() override;

    const MaintenanceModeViewData& mode() const { return mode_; }
    double progress() const { return progress_; }
    const std::string& countDownText() const { return countDownText_; }
    bool isDark() const;
    // The End button's background: white in the light appearance, a grey in
    // the dark one dark enough for the light label.
    static QRgb endButtonBackground(bool dark);

    QLabel* textLabel() const { return text_; }
    QPushButton* endButton() const { return end_; }
    QWidget* progressBar() const { return bar_; }

    static QFont rowFont();

    // The row's width in the pop-up; the text takes the lines it needs at
    // that width, no more and no fewer.
    void setRowWidth(int width);

    // The End button's least width: the pop-up gives every row's the widest
    // one's, so that the buttons and the bars' ends line up.
    void setEndButtonWidth(int width);
    // Told when a longer count-down has widened End.
    std::function<void()> endWidened;

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void tick();
    void startTimer();
    void stopTimer();
    void endPressed();
    // The End button's look for the current appearance.
    void followAppearance();

    MaintenanceModeViewData mode_;
    MaintenanceModeCounter countDown_;
    const std::shared_ptr<QMNetworkRequest> networkRequest_;
    const std::shared_ptr<SessionStorage> sessionStorage_;
    const std::function<void()> removeYourselfFromList_;
    const std::shared_ptr<Clock> clock_;
    double progress_ = 0;
    std::string countDownText_ = "00:00:00";
    std::optional<RunLoopTimer> timer_;
    bool shownOnce_ = false;
    QString appearanceStyle_;
    QLabel* text_ = nullptr;
    QWidget* bar_ = nullptr;
    QPushButton* end_ = nullptr;
    // Blocks queued for this row find it gone once it is destroyed.
    std::shared_ptr<MaintenanceModeView*> self_;
};

}  // namespace qm::uiagent
