#pragma once

#include <memory>
#include <optional>

#include <QSizeF>

#include "shared/models/NotificationFileInfo.h"
#include "ui-agent/CaptchaViewModel.h"

class QWidget;

namespace qm::uiagent {

class CaptchaView;

// The application-control hub: sends the self-approval request for a file
// whose captcha was answered, and hears of the third wrong answer.
class CaptchaWindowDelegate {
  public:
    virtual ~CaptchaWindowDelegate() = default;
    virtual void sendSelfApproveRequest(const NotificationFileInfo& fileInfo) = 0;
    virtual void captchaRetryLimitReached() = 0;
};

// The floating window that puts the captcha between a user and the approval
// of a blocked file on their own authority. One window serves every file:
// each ending (right answer, third wrong answer, failed drawing, closing)
// forgets the file and resets the challenge, so the next file starts with
// three tries. Only a right answer with a stored file sends a request.
class CaptchaWindow : public CaptchaViewModelDelegate, public std::enable_shared_from_this<CaptchaWindow> {
  public:
    static constexpr double frameWidth = 500;
    static constexpr double frameHeight = 200;

    // With a view model for tests (its random source, generator, queue).
    static std::shared_ptr<CaptchaWindow> create(std::shared_ptr<CaptchaViewModel> viewModel = nullptr);
    ~CaptchaWindow() override;
    CaptchaWindow(const CaptchaWindow&) = delete;
    CaptchaWindow& operator=(const CaptchaWindow&) = delete;

    // On the main thread: stores the file (replacing an earlier one), starts
    // a new code, centres the window and brings it to the front.
    void show(const NotificationFileInfo& blockedFileInfo);

    void captchaVerified() override;
    void captchaFailed() override;
    void captchaInternalError() override;

    std::weak_ptr<CaptchaWindowDelegate> delegate;

    const std::shared_ptr<CaptchaViewModel>& captchaViewModel() const { return captchaViewModel_; }
    CaptchaView* captchaView() const { return captchaView_; }
    QWidget* window() const { return window_.get(); }
    const std::optional<NotificationFileInfo>& blockedFileInfo() const { return blockedFileInfo_; }

  private:
    class Window;
    explicit CaptchaWindow(std::shared_ptr<CaptchaViewModel> viewModel);
    void windowWillClose();
    void end();

    const QSizeF captchaFrameSize_{frameWidth, frameHeight};
    std::shared_ptr<CaptchaViewModel> captchaViewModel_;
    std::unique_ptr<QWidget> window_;
    CaptchaView* captchaView_ = nullptr;
    std::optional<NotificationFileInfo> blockedFileInfo_;
};

}  // namespace qm::uiagent
