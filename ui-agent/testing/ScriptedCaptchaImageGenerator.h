#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <QImage>

#include "ui-agent/CaptchaImageGenerator.h"

namespace qm::uiagent::windowtest {

// Draws a 2 x 2 image whose colour is taken from the code, so a test sees
// which code an image belongs to; a code may be held back until released,
// and a failing generator gives no image.
class ScriptedCaptchaImageGenerator : public CaptchaImageGenerator {
  public:
    explicit ScriptedCaptchaImageGenerator(bool fails = false, bool holds = false)
        : CaptchaImageGenerator(QSizeF(2, 2)), fails_(fails), holds_(holds) {}

    static QRgb colourOf(const std::string& code) { return qRgb(code[0], code[1], code[2]); }

    std::optional<QImage> generateCaptchaImage(const std::string& text) const override {
        std::unique_lock lock(mutex_);
        if (holds_) changed_.wait(lock, [&] { return released_.count(text) > 0; });
        ++finished_;
        changed_.notify_all();
        if (fails_) return std::nullopt;
        QImage image(2, 2, QImage::Format_ARGB32_Premultiplied);
        image.fill(colourOf(text));
        return image;
    }
    void release(const std::string& code) {
        std::lock_guard lock(mutex_);
        released_.insert(code);
        changed_.notify_all();
    }
    bool waitForFinished(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_ >= count; });
    }

  private:
    const bool fails_;
    const bool holds_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::set<std::string> released_;
    mutable int finished_ = 0;
};

}  // namespace qm::uiagent::windowtest
