/*
 * Lays out the captcha dialog's image, answer field and buttons, and turns view model changes into
 * widget updates and alerts. User actions go to the view model, whose notifications come back
 * through the observer registered in the constructor and are sorted out in published(). Showing
 * the view, regenerating and verifying each disable the buttons before calling the model, and
 * captchaImageChanged enables them again. Alerts for the status flags are put off to the main
 * queue, where the flag is checked again, cleared once the alert call returns, and reported to the
 * model's delegate. The observer and the queued alerts hold only weak references to self_, so they
 * do nothing after the view is gone.
 */
#include "ui-agent/CaptchaView.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/ui/AlertDialogs.h"
#include "ui-agent/DotsActivityIndicator.h"

namespace qm::uiagent {

namespace {
// The stacks' default padding around the dialog's parts.
constexpr int defaultPadding = 16;
constexpr int controlsTopPadding = 10;
// The stacks' default spacing between the controls of a row.
constexpr int controlsSpacing = 8;
// A bordered button's room on either side of its label.
constexpr int buttonLabelPadding = 12;
constexpr double imageCornerRadius = 5;
constexpr double imageOutlineWidth = 0.5;
}  // namespace

// Only verificationFailed is told apart; any other value gets the internal error text. The two
// functions below split the same way.
std::string errorDescription(CaptchaError error) {
    return error == CaptchaError::verificationFailed ? "CAPTCHA is invalid" : "CAPTCHA Internal error";
}

std::string failureReason(CaptchaError error) {
    return error == CaptchaError::verificationFailed ? "Entered CAPTCHA was incorrect."
                                                     : "CAPTCHA image cannot be generated.";
}

std::string recoverySuggestion(CaptchaError error) {
    return error == CaptchaError::verificationFailed ? "Re-run application to retry."
                                                     : "Try to restart application";
}

// The image on white, in a rounded frame with a thin outline.
class CaptchaView::ImageArea : public QWidget {
  public:
    // The view is both the parent, which deletes this widget, and the way to the model, so its
    // viewModel_ must be set before this constructor runs.
    ImageArea(QSizeF size, CaptchaView* view) : QWidget(view), view_(view) {
        setFixedSize(qRound(size.width()), qRound(size.height()));
        shown_ = view_->viewModel_->captchaImage();
        fade_.setDuration(fadeMs);
        fade_.setEasingCurve(QEasingCurve::OutCubic);
        fade_.setStartValue(0.0);
        fade_.setEndValue(1.0);
        QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    // A new image fades in over the one it replaces.
    void imageChanged() {
        previous_ = shown_;
        shown_ = view_->viewModel_->captchaImage();
        // Starting an animation that is already running has no effect, so it is stopped first; a
        // second image arriving mid-fade then begins its own fade from 0.
        fade_.stop();
        fade_.start();
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF frame(0, 0, width(), height());
        QPainterPath rounded;
        rounded.addRoundedRect(frame, imageCornerRadius, imageCornerRadius);
        painter.save();
        painter.setClipPath(rounded);
        painter.fillRect(frame, Qt::white);
        // An idle animation counts as finished, so the current image is drawn in full before the
        // first fade and after each one.
        const double progress =
            fade_.state() == QAbstractAnimation::Running ? fade_.currentValue().toDouble() : 1;
        if (progress < 1) {
            // The two opacities add up to 1: at a progress of 0.25 the old image is drawn at 0.75
            // and the new one over it at 0.25.
            painter.setOpacity(1 - progress);
            painter.drawImage(frame, previous_);
        }
        painter.setOpacity(progress);
        painter.drawImage(frame, shown_);
        // Drops the clip and the opacity, so the outline is neither cut by the rounded shape nor
        // faded with the image.
        painter.restore();
        painter.setPen(QPen(view_->isDark() ? QColor(Qt::white) : QColor(Qt::gray), imageOutlineWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(rounded);
    }

  private:
    static constexpr int fadeMs = 350;
    CaptchaView* view_;
    QImage shown_;
    QImage previous_;
    QVariantAnimation fade_;
};

// Used both to draw the button labels and to measure them for their minimum widths, so the two
// agree.
QFont CaptchaView::labelFont() {
    QFont font;
    font.setFamilies({"San Francisco", "DejaVu Sans"});
    font.setPixelSize(14);
    return font;
}

// The model is stored before the body runs because ImageArea reads its image while being built.
// self_ holds the view's address without owning the view; its weak copies expire when the view is
// destroyed.
CaptchaView::CaptchaView(QSizeF captchaFrameSize, std::shared_ptr<CaptchaViewModel> viewModel,
                         QWidget* parent)
    : QWidget(parent),
      captchaFrameSize_(captchaFrameSize),
      viewModel_(std::move(viewModel)),
      self_(std::make_shared<CaptchaView*>(this)) {
    auto* column = new QVBoxLayout(this);
    // Room above the image as on its sides: the image keeps clear of the
    // window's top edge, under the title bar's area, rather than touch it.
    column->setContentsMargins(0, defaultPadding, 0, defaultPadding);
    column->setSpacing(0);

    imageArea_ = new ImageArea(captchaFrameSize_, this);
    auto* imageRow = new QHBoxLayout;
    imageRow->setContentsMargins(defaultPadding, 0, defaultPadding, 0);
    imageRow->addWidget(imageArea_, 0, Qt::AlignCenter);
    column->addLayout(imageRow);

    // A child of the image area with the same size, so the dots lie over the image while the model
    // is busy.
    dots_ = new DotsActivityIndicator(imageArea_);
    dots_->setGeometry(imageArea_->rect());

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(defaultPadding, controlsTopPadding, defaultPadding, 0);
    controls->setSpacing(controlsSpacing);
    regenerate_ = new QPushButton("Regenerate", this);
    regenerate_->setFont(labelFont());
    // In a dialog, an auto-default button takes over Return when it gets the focus; turning that
    // off leaves Return to Verify.
    regenerate_->setAutoDefault(false);
    answer_ = new QLineEdit(this);
    answer_->setPlaceholderText("Enter CAPTCHA");
    verify_ = new QPushButton("Verify", this);
    verify_->setFont(labelFont());
    verify_->setDefault(true);
    // The minimum width is the label's own width plus 12 on each side, so a label 80 wide gives a
    // button at least 104 wide.
    for (QPushButton* button : {regenerate_, verify_})
        button->setMinimumWidth(QFontMetrics(labelFont()).horizontalAdvance(button->text()) +
                                2 * buttonLabelPadding);
    controls->addWidget(regenerate_);
    controls->addWidget(answer_, 1);
    controls->addWidget(verify_);
    column->addLayout(controls);

    QObject::connect(regenerate_, &QPushButton::clicked, this, [this] { regenerate(); });
    QObject::connect(verify_, &QPushButton::clicked, this, [this] { verify(); });
    // Return in the field presses the default button.
    QObject::connect(answer_, &QLineEdit::returnPressed, this, [this] {
        // While the buttons are disabled, Return in the field does nothing, so it can't start a
        // second verification.
        if (verify_->isEnabled()) verify_->click();
    });
    // textEdited reports only the user's typing and not setText, so text that published() writes
    // into the field isn't sent back to the model.
    QObject::connect(answer_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { viewModel_->setUserInput(text.toStdString()); });

    // The model is shared and may outlive the view, so its observer must not capture this
    // directly.
    std::weak_ptr<CaptchaView*> self = self_;
    viewModel_->addObserver([self](CaptchaViewModel::Published which) {
        if (auto view = self.lock()) (*view)->published(which);
    });
    // Brings the buttons and dots in line with the model's present state, since the observer hears
    // only of later changes.
    published(CaptchaViewModel::Published::isButtonsDisabled);
}

CaptchaView::~CaptchaView() = default;

QWidget* CaptchaView::imageArea() const {
    return imageArea_;
}

bool CaptchaView::isDark() const {
    // Lightness runs from 0 to 255, so a window colour in the darker half counts as dark.
    return palette().color(QPalette::Window).lightness() < 128;
}

void CaptchaView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Disabling comes first: if the new image were announced during generateCaptcha(), disabling
    // afterwards would lock the buttons again. Each show event asks for a new captcha, also when a
    // hidden window comes back.
    viewModel_->setButtonsDisabled(true);
    viewModel_->generateCaptcha();
}

void CaptchaView::regenerate() {
    viewModel_->setButtonsDisabled(true);
    viewModel_->generateCaptcha();
}

// The answer isn't passed here because the model already received it, edit by edit, through
// textEdited.
void CaptchaView::verify() {
    viewModel_->setButtonsDisabled(true);
    viewModel_->verifyCaptcha();
}

void CaptchaView::published(CaptchaViewModel::Published which) {
    using P = CaptchaViewModel::Published;
    switch (which) {
        case P::captchaImageChanged:
            // Only the model's state changes here; the widgets follow in the isButtonsDisabled
            // case.
            viewModel_->setButtonsDisabled(false);
            break;
        case P::isButtonsDisabled: {
            bool disabled = viewModel_->isButtonsDisabled();
            regenerate_->setEnabled(!disabled);
            verify_->setEnabled(!disabled);
            dots_->setVisible(disabled);
            break;
        }
        case P::captchaImage:
            imageArea_->imageChanged();
            break;
        case P::userInput: {
            QString text = QString::fromStdString(viewModel_->userInput());
            // setText moves the cursor to the end, so writing back equal text would disturb
            // someone typing in the middle of the answer.
            if (answer_->text() != text) answer_->setText(text);
            break;
        }
        case P::captchaFailedStatus:
            // Only a raised flag queues an alert, so clearing it after the alert doesn't bring up
            // another.
            if (viewModel_->captchaFailedStatus()) queueAlert(which);
            break;
        case P::captchaGenerationFailedStatus:
            if (viewModel_->captchaGenerationFailedStatus()) queueAlert(which);
            break;
        case P::captchaVerifiedStatus:
            if (viewModel_->captchaVerifiedStatus()) queueAlert(which);
            break;
    }
}

// The alert comes up once the change that raised the flag has finished, as
// a modal alert does after the view was updated; a flag cleared meanwhile
// (the window reset) brings up nothing.
void CaptchaView::queueAlert(CaptchaViewModel::Published flag) {
    std::weak_ptr<CaptchaView*> self = self_;
    DispatchQueue::main().async([self, flag] {
        auto view = self.lock();
        if (!view) return;
        // This copy keeps the model alive while the alert is up. The locked pointer keeps only the
        // stored address alive, not the view, so nothing after the alert goes through the view.
        auto model = (*view)->viewModel_;
        using P = CaptchaViewModel::Published;
        // The flag is read again because it may have changed since queueing; if the same flag was
        // queued twice, the second run finds it cleared and shows nothing.
        if (flag == P::captchaFailedStatus && model->captchaFailedStatus()) {
            AlertDialogs::show(errorDescription(CaptchaError::verificationFailed),
                               recoverySuggestion(CaptchaError::verificationFailed), AlertStyle::warning);
            // The flag is cleared before the delegate is told, so the delegate finds the model
            // already reset; a delegate that no longer exists is skipped.
            model->setCaptchaFailedStatus(false);
            if (auto delegate = model->delegate.lock()) delegate->captchaFailed();
        } else if (flag == P::captchaGenerationFailedStatus && model->captchaGenerationFailedStatus()) {
            AlertDialogs::show(errorDescription(CaptchaError::imageGenerationFailed),
                               failureReason(CaptchaError::imageGenerationFailed), AlertStyle::warning);
            model->setCaptchaGenerationFailedStatus(false);
            if (auto delegate = model->delegate.lock()) delegate->captchaInternalError();
        } else if (flag == P::captchaVerifiedStatus && model->captchaVerifiedStatus()) {
            // A success, not a warning.
            AlertDialogs::show("CAPTCHA is correct", "Wait for notification to run requested application.",
                               AlertStyle::informational);
            model->setCaptchaVerifiedStatus(false);
            if (auto delegate = model->delegate.lock()) delegate->captchaVerified();
        }
    });
}

}  // namespace qm::uiagent
