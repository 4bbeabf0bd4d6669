/*
 * Keeps one reusable window for the captcha and remembers the blocked file it is shown for.
 * Showing stores the file and starts a code; the confirmed alerts come back through the view
 * model's delegate and either send the request, report the retry limit or just finish. Those
 * endings hide the window and reset the challenge; closing by the user resets too, and the close
 * itself hides the window.
 */
#include "ui-agent/CaptchaWindow.h"

#include <functional>

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWidget>

#include "shared/base/Logger.h"
#include "shared/ui/AlertDialogs.h"
#include "shared/ui/NSWindowCloseButtonOnly.h"
#include "shared/ui/QMWindowHelpers.h"
#include "ui-agent/CaptchaView.h"

namespace qm::uiagent {

// The top-level window: floating above other windows, with the close button
// alone; tells its owner when the user closes it and stays alive for the next
// file.
class CaptchaWindow::Window : public NSWindowCloseButtonOnly {
  public:
    explicit Window(std::function<void()> willClose)
        : NSWindowCloseButtonOnly(Qt::WindowStaysOnTopHint), willClose_(std::move(willClose)) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (willClose_) willClose_();
        QWidget::closeEvent(event);
    }

  private:
    std::function<void()> willClose_;
};

// In two steps, because the shared pointer the delegate needs does not exist inside the
// constructor. The model holds it weakly, so window and model do not keep each other alive.
std::shared_ptr<CaptchaWindow> CaptchaWindow::create(std::shared_ptr<CaptchaViewModel> viewModel) {
    std::shared_ptr<CaptchaWindow> window(new CaptchaWindow(std::move(viewModel)));
    window->captchaViewModel_->delegate = window;
    return window;
}

CaptchaWindow::CaptchaWindow(std::shared_ptr<CaptchaViewModel> viewModel)
    : captchaViewModel_(viewModel ? std::move(viewModel)
                                  : std::make_shared<CaptchaViewModel>(captchaFrameSize_)) {
    auto window = std::make_unique<Window>([this] { windowWillClose(); });
    window->setWindowTitle("Quillmark CAPTCHA");
    // Not resizable, and kept when closed.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Owned by the window as its parent; captchaView_ merely points to it.
    captchaView_ = new CaptchaView(captchaFrameSize_, captchaViewModel_, window.get());
    layout->addWidget(captchaView_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    window_ = std::move(window);
}

CaptchaWindow::~CaptchaWindow() = default;

void CaptchaWindow::show(const NotificationFileInfo& blockedFileInfo) {
    blockedFileInfo_ = blockedFileInfo;
    captchaViewModel_->generateCaptcha();
    window_->adjustSize();
    setPositionToCenter(*window_);
    bringToFront(*window_);
}

// Hiding sends no close event, so windowWillClose() does not run and the reset has to be made
// here.
void CaptchaWindow::end() {
    window_->setVisible(false);
    captchaViewModel_->resetCaptcha();
}

void CaptchaWindow::captchaVerified() {
    if (blockedFileInfo_) {
        // The file is taken out before the request goes, so a second confirmation finds none.
        // Moving alone would leave the optional engaged, hence the reset.
        NotificationFileInfo fileInfo = std::move(*blockedFileInfo_);
        blockedFileInfo_.reset();
        if (auto hub = delegate.lock()) hub->sendSelfApproveRequest(fileInfo);
    } else {
        AlertDialogs::show("Internal error", "Cannot get information about requested file",
                           AlertStyle::critical);
        Logger::shared()->error(
            "Captcha Window: Blocked file info has not been set. Cannot send verified request.");
    }
    end();
}

void CaptchaWindow::captchaFailed() {
    if (auto hub = delegate.lock()) hub->captchaRetryLimitReached();
    blockedFileInfo_.reset();
    end();
}

void CaptchaWindow::captchaInternalError() {
    blockedFileInfo_.reset();
    end();
}

void CaptchaWindow::windowWillClose() {
    blockedFileInfo_.reset();
    captchaViewModel_->resetCaptcha();
}

}  // namespace qm::uiagent
