#pragma once

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/GroupKeyVerifier.h"

class QCloseEvent;

namespace qm::app {

class SpinningProgressIndicator;

// The group key window: the application icon and a form with the key field,
// a progress row that keeps its place, "Cancel" and "Enter". Made once with
// the verifier and only hidden after a successful registration, so showing it
// again shows the text last typed. Closing it (its close button or Cancel)
// only asks whether to quit the application.
class GroupKeyWindow : public QWidget, public GroupKeyWindowPresenter {
  public:
    static constexpr int iconSize = 85;
    static constexpr int columnWidth = 440;
    static constexpr int buttonsWidth = 115;
    // The platform's standard margin: round the window's content, and
    // between the icon and the form.
    static constexpr int standardMargin = 16;
    static constexpr double enterButtonRed = 0.203;
    static constexpr double enterButtonGreen = 0.463;
    static constexpr double enterButtonBlue = 0.966;

    struct Actions {
        // The "No Group Key" question; true for "OK". None: a modal box.
        std::function<bool()> confirmClose;
        // Ends the application. None: the application's quit.
        std::function<void()> terminate;
    };

    explicit GroupKeyWindow(std::weak_ptr<GroupKeyWindowDelegate> delegate, Actions actions = {});

    // Centres the window on the main screen, shows it in front of every
    // application and activates it.
    void showWindow() override;

    // The Enter button's fill: the tint when it can be pressed, and the tint
    // faded into the window's colour while it cannot.
    static QColor enterButtonTint();
    static QColor enterButtonFadedTint(const QColor& window);

    // The question shown when the window is asked to close, not yet shown.
    static std::unique_ptr<QMessageBox> makeCloseConfirmation();

    bool isVerifyInProgress() const { return verifyInProgress_; }
    QLineEdit* groupKeyField() const { return field_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* enterButton() const { return enter_; }
    QWidget* progressRow() const { return progressRow_; }
    SpinningProgressIndicator* progressIndicator() const { return spinner_; }
    // False while a registration runs: the close button does nothing then.
    bool isCloseButtonEnabled() const { return closeButtonEnabled_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void enterPressed();
    void verifyGroupKey(const std::string& groupKey);
    void verificationFinished(bool registered);
    void setVerifyInProgress(bool inProgress);
    void closeGroupKeyWindow();

    std::weak_ptr<GroupKeyWindowDelegate> delegate_;
    Actions actions_;
    bool verifyInProgress_ = false;
    bool closeButtonEnabled_ = true;
    QLineEdit* field_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* enter_ = nullptr;
    QWidget* progressRow_ = nullptr;
    SpinningProgressIndicator* spinner_ = nullptr;
};

}  // namespace qm::app
