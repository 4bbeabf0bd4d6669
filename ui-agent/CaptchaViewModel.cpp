/*
 * Runs a captcha challenge: picks a random code, has its image made on another queue and compares
 * the typed answer with the code. Changes of the published values go through one helper that
 * stores the value and then tells the observers. A drawing carries a generation number and comes
 * back through the main queue, where a result for an older code is dropped. A wrong answer starts
 * a new code and counts towards the failed flag.
 */
#include "ui-agent/CaptchaViewModel.h"

#include <utility>

namespace qm::uiagent {

// captchaFrameSize_ and random_ are declared ahead of the members built from them, so the default
// generator and the blank image find both already set.
CaptchaViewModel::CaptchaViewModel(QSizeF captchaFrameSize, std::shared_ptr<CaptchaRandomSource> random,
                                   std::shared_ptr<const CaptchaImageGenerator> generator,
                                   DispatchQueue drawingQueue)
    : captchaFrameSize_(captchaFrameSize),
      random_(std::move(random)),
      generator_(generator ? std::move(generator)
                           : std::make_shared<const CaptchaImageGenerator>(captchaFrameSize, random_)),
      drawingQueue_(std::move(drawingQueue)),
      captchaImage_(blankImage()),
      self_(std::make_shared<CaptchaViewModel*>(this)) {}

CaptchaViewModel::~CaptchaViewModel() = default;

DispatchQueue CaptchaViewModel::drawings() {
    // Never destroyed: a drawing may still hold it while the process ends.
    static const auto* const queue =
        new DispatchQueue("com.quillmark.uiagent.captcha-drawings", DispatchQueue::Kind::concurrent,
                          QualityOfService::background);
    return *queue;
}

void CaptchaViewModel::waitForDrawings() {
    // A barrier on a concurrent queue starts once the blocks queued before it have ended, so an
    // empty one is enough to wait for them.
    drawings().syncBarrier([] {});
}

QImage CaptchaViewModel::blankImage() const {
    QImage image(qRound(captchaFrameSize_.width()), qRound(captchaFrameSize_.height()),
                 QImage::Format_ARGB32_Premultiplied);
    if (!image.isNull()) image.fill(Qt::transparent);
    return image;
}

void CaptchaViewModel::addObserver(Observer observer) {
    observers_.push_back(std::move(observer));
}

void CaptchaViewModel::publish(Published which) {
    // An observer may add observers or change values; iterate over a copy.
    auto observers = observers_;
    for (const auto& observer : observers) observer(which);
}

template <class T>
void CaptchaViewModel::assign(T& field, T value, Published which) {
    // Stored first, so an observer reads the new value. There is no comparison with the old one:
    // setting the same value publishes too.
    field = std::move(value);
    publish(which);
}

void CaptchaViewModel::setUserInput(std::string value) {
    assign(userInput_, std::move(value), Published::userInput);
}
void CaptchaViewModel::setButtonsDisabled(bool value) {
    assign(isButtonsDisabled_, value, Published::isButtonsDisabled);
}
void CaptchaViewModel::setCaptchaFailedStatus(bool value) {
    assign(captchaFailedStatus_, value, Published::captchaFailedStatus);
}
void CaptchaViewModel::setCaptchaVerifiedStatus(bool value) {
    assign(captchaVerifiedStatus_, value, Published::captchaVerifiedStatus);
}
void CaptchaViewModel::setCaptchaGenerationFailedStatus(bool value) {
    assign(captchaGenerationFailedStatus_, value, Published::captchaGenerationFailedStatus);
}

void CaptchaViewModel::generateCaptcha() {
    std::string code;
    code.reserve(CaptchaImageGenerator::codeLength);
    for (std::size_t i = 0; i < CaptchaImageGenerator::codeLength; ++i)
        code.push_back(alphabet[captchaRandomBelow(*random_, alphabet.size())]);
    captchaText_ = code;
    const std::uint64_t generation = ++generation_;
    assign(captchaImage_, blankImage(), Published::captchaImage);

    std::weak_ptr<CaptchaViewModel*> self = self_;
    // The block holds the generator and its own copy of the code, so it can finish after the model
    // is gone.
    drawingQueue_.async([self, generator = generator_, code = std::move(code), generation] {
        auto image = generator->generateCaptchaImage(code);
        DispatchQueue::main().async([self, generation, image = std::move(image)]() mutable {
            if (auto model = self.lock()) (*model)->imageDrawn(generation, std::move(image));
        });
    });
    setUserInput("");
}

void CaptchaViewModel::imageDrawn(std::uint64_t generation, std::optional<QImage> image) {
    // After two calls of generateCaptcha() generation_ is 2, and the drawing numbered 1 stops here
    // however late it ends.
    if (generation != generation_) return;
    if (image) {
        assign(captchaImage_, std::move(*image), Published::captchaImage);
        assign(captchaImageChanged_, !captchaImageChanged_, Published::captchaImageChanged);
    } else {
        assign(captchaImageChanged_, !captchaImageChanged_, Published::captchaImageChanged);
        setCaptchaGenerationFailedStatus(true);
    }
}

void CaptchaViewModel::verifyCaptcha() {
    if (userInput_ == captchaText_) {
        setCaptchaVerifiedStatus(true);
        return;
    }
    generateCaptcha();
    ++verifyCount_;
    // The third wrong answer takes the count from 2 to 3, and the flag goes up with a new code
    // already in place.
    if (verifyCount_ >= verifyCountMax) setCaptchaFailedStatus(true);
}

void CaptchaViewModel::resetCaptcha() {
    setCaptchaVerifiedStatus(false);
    setCaptchaFailedStatus(false);
    setCaptchaGenerationFailedStatus(false);
    setButtonsDisabled(false);
    verifyCount_ = 0;
    setUserInput("");
}

}  // namespace qm::uiagent
