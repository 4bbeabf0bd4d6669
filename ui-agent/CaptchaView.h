#pragma once

#include <memory>
#include <string>

#include <QFont>
#include <QSizeF>
#include <QWidget>

#include "ui-agent/CaptchaViewModel.h"

class QLineEdit;
class QPushButton;

namespace qm::uiagent {

class DotsActivityIndicator;

// The two ways a challenge ends badly, with the texts of their alerts.
enum class CaptchaError { verificationFailed, imageGenerationFailed };
std::string errorDescription(CaptchaError error);
std::string failureReason(CaptchaError error);
std::string recoverySuggestion(CaptchaError error);

// The captcha dialog: the image above a row of Regenerate, the answer field
// and Verify. It follows its view model: the buttons are disabled and the
// dots shown while an image is drawn, and each closing flag of the model
// brings up its alert, whose "OK" tells the model's delegate.
class CaptchaView : public QWidget {
  public:
    CaptchaView(QSizeF captchaFrameSize, std::shared_ptr<CaptchaViewModel> viewModel,
                QWidget* parent = nullptr);
    ~CaptchaView() override;

    const std::shared_ptr<CaptchaViewModel>& viewModel() const { return viewModel_; }
    // Read from the palette: a window colour darker than mid-grey.
    bool isDark() const;

    // The widgets, for the window's tests and screenshots.
    QPushButton* regenerateButton() const { return regenerate_; }
    QPushButton* verifyButton() const { return verify_; }
    QLineEdit* answerField() const { return answer_; }
    DotsActivityIndicator* dotsIndicator() const { return dots_; }
    QWidget* imageArea() const;

    // The labels' font: the family asked for, falling back to the default sans.
    static QFont labelFont();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    class ImageArea;

    void published(CaptchaViewModel::Published which);
    void regenerate();
    void verify();
    void queueAlert(CaptchaViewModel::Published flag);

    const QSizeF captchaFrameSize_;
    const std::shared_ptr<CaptchaViewModel> viewModel_;
    ImageArea* imageArea_ = nullptr;
    DotsActivityIndicator* dots_ = nullptr;
    QPushButton* regenerate_ = nullptr;
    QPushButton* verify_ = nullptr;
    QLineEdit* answer_ = nullptr;
    // Blocks queued for this view find it gone once it is destroyed.
    std::shared_ptr<CaptchaView*> self_;
};

}  // namespace qm::uiagent
