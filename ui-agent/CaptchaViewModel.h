#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QSizeF>

#include "platform/dispatch/DispatchQueue.h"
#include "ui-agent/CaptchaImageGenerator.h"
#include "ui-agent/CaptchaRandomSource.h"

namespace qm::uiagent {

// The captcha dialog's owner: told when the user confirmed one of the
// dialog's three closing alerts. The view model itself never calls it.
class CaptchaViewModelDelegate {
  public:
    virtual ~CaptchaViewModelDelegate() = default;
    virtual void captchaVerified() = 0;
    virtual void captchaFailed() = 0;
    virtual void captchaInternalError() = 0;
};

// The state of one captcha challenge after another: the code, its image, the
// typed answer, the wrong answers so far and the flags the dialog follows.
// Everything but the drawing runs on the main thread; the drawing runs on a
// background queue and its result is published on the main queue.
class CaptchaViewModel {
  public:
    // The 45 characters a code is drawn from: no letter or digit that reads
    // like another (c, g, j-l, o-q, u-z, O, 0, 1 are left out).
    static constexpr std::string_view alphabet = "abdefhimnrstABCDEFGHIJKLMNPQRSTUVWXYZ23456789";
    static constexpr int verifyCountMax = 3;

    // The published values; observers are told which one changed.
    enum class Published {
        captchaFailedStatus,
        captchaVerifiedStatus,
        captchaGenerationFailedStatus,
        isButtonsDisabled,
        captchaImage,
        captchaImageChanged,
        userInput,
    };
    using Observer = std::function<void(Published)>;

    // Without a generator one is made for the frame size and the source.
    explicit CaptchaViewModel(QSizeF captchaFrameSize,
                              std::shared_ptr<CaptchaRandomSource> random = systemCaptchaRandomSource(),
                              std::shared_ptr<const CaptchaImageGenerator> generator = nullptr,
                              DispatchQueue drawingQueue = drawings());
    ~CaptchaViewModel();
    CaptchaViewModel(const CaptchaViewModel&) = delete;
    CaptchaViewModel& operator=(const CaptchaViewModel&) = delete;

    // The queue every model draws on unless it is given its own: the
    // process's drawings, which the program waits for before Qt goes.
    static DispatchQueue drawings();
    // Returns once every drawing started on drawings() so far has ended. A
    // drawing paints with Qt's fonts and images, so one still painting when
    // the application object and Qt's statics go may crash the process.
    // The main thread waits here without serving the main queue, so a
    // drawing hands its image over with main().async and never waits on the
    // main thread: a drawing that did would hold the program's exit for good.
    static void waitForDrawings();

    // A new code and a blank image now; its image is drawn in the background.
    // Only the drawing of the newest code is published: an earlier drawing
    // that finishes later is dropped, so the image always shows the code
    // that will be checked.
    void generateCaptcha();
    // Exact comparison of the answer with the code. Wrong: a new code, one
    // more wrong answer, and at the third the failed flag.
    void verifyCaptcha();
    // Flags, count and answer back to their start; code and image stay.
    void resetCaptcha();

    QSizeF captchaFrameSize() const { return captchaFrameSize_; }
    const std::shared_ptr<const CaptchaImageGenerator>& captchaImageGenerator() const { return generator_; }
    const std::string& captchaText() const { return captchaText_; }
    int verifyCount() const { return verifyCount_; }

    bool captchaFailedStatus() const { return captchaFailedStatus_; }
    bool captchaVerifiedStatus() const { return captchaVerifiedStatus_; }
    bool captchaGenerationFailedStatus() const { return captchaGenerationFailedStatus_; }
    bool isButtonsDisabled() const { return isButtonsDisabled_; }
    const QImage& captchaImage() const { return captchaImage_; }
    bool captchaImageChanged() const { return captchaImageChanged_; }
    const std::string& userInput() const { return userInput_; }

    // The dialog's side of the published values: the text field, the buttons,
    // and an alert dismissed.
    void setUserInput(std::string value);
    void setButtonsDisabled(bool value);
    void setCaptchaFailedStatus(bool value);
    void setCaptchaVerifiedStatus(bool value);
    void setCaptchaGenerationFailedStatus(bool value);

    std::weak_ptr<CaptchaViewModelDelegate> delegate;

    // Called on the main thread after each change of a published value.
    void addObserver(Observer observer);

  private:
    void publish(Published which);
    template <class T>
    void assign(T& field, T value, Published which);
    void imageDrawn(std::uint64_t generation, std::optional<QImage> image);
    QImage blankImage() const;

    const QSizeF captchaFrameSize_;
    std::shared_ptr<CaptchaRandomSource> random_;
    std::shared_ptr<const CaptchaImageGenerator> generator_;
    DispatchQueue drawingQueue_;
    std::string captchaText_;
    int verifyCount_ = 0;
    bool captchaFailedStatus_ = false;
    bool captchaVerifiedStatus_ = false;
    bool captchaGenerationFailedStatus_ = false;
    bool isButtonsDisabled_ = true;
    QImage captchaImage_;
    bool captchaImageChanged_ = false;
    std::string userInput_;
    std::vector<Observer> observers_;
    // Counts the codes drawn, so a drawing knows whether its code is still
    // the current one when it finishes.
    std::uint64_t generation_ = 0;
    // Drawings that outlive the model find this gone and publish nothing.
    std::shared_ptr<CaptchaViewModel*> self_;
};

}  // namespace qm::uiagent
