#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QSizeF>

#include "ui-agent/CaptchaRandomSource.h"

namespace qm::uiagent {

// Where one character of the code landed in the text layer, in the layer's
// own coordinates (origin bottom-left, y up, before the final flip).
struct CaptchaCharacterPlacement {
    std::size_t index = 0;
    double fontSize = 0;
    double width = 0;  // of the distorted, scaled character image
    double height = 0;
    double x = 0;
    double y = 0;
    double angle = 0;  // radians, about the image's own origin
};

// Draws the image of a code: a noise layer, a clutter layer of lines,
// circles and rectangles, and a text layer of individually placed, turned
// and distorted characters, blended and recoloured with random colours. It
// only touches images it makes, so it runs on any thread; drawing text needs
// the process's QGuiApplication to exist.
class CaptchaImageGenerator {
  public:
    static constexpr std::size_t codeLength = 5;
    static constexpr double minFontSize = 35;
    static constexpr double maxFontSize = 55;
    static constexpr double noiseBrightness = 0.1;
    static constexpr double noiseContrast = 1.0;
    static constexpr int lineBands = 4;
    static constexpr int linesPerBand = 10;
    static constexpr double lineWidth = 2;
    static constexpr int minShapes = 50;
    static constexpr int extraShapes = 20;
    static constexpr double circleSide = 3;
    static constexpr double circleLineWidth = 5;
    static constexpr int rectangleSideBound = 6;
    static constexpr double rectangleLineWidth = 6;
    static constexpr double characterOffset = maxFontSize + 100;
    static constexpr double topMargin = 10;
    static constexpr double maxAngle = 0.5;
    static constexpr double displacementBlurRadius = 35;
    static constexpr double displacementScale = 1000;
    static constexpr int colorCubeDimension = 4;

    explicit CaptchaImageGenerator(QSizeF captchaFrameSize,
                                   std::shared_ptr<CaptchaRandomSource> random = systemCaptchaRandomSource());
    virtual ~CaptchaImageGenerator() = default;
    CaptchaImageGenerator(const CaptchaImageGenerator&) = delete;
    CaptchaImageGenerator& operator=(const CaptchaImageGenerator&) = delete;

    QSizeF captchaFrameSize() const { return captchaFrameSize_; }

    // The image of the code, or none when a drawing step gave no image.
    virtual std::optional<QImage> generateCaptchaImage(const std::string& text) const;

    // The same, reporting where each drawn character was placed (a skipped
    // character has no entry).
    std::optional<QImage> generateCaptchaImage(const std::string& text,
                                               std::vector<CaptchaCharacterPlacement>* placements) const;

    // The horizontal position of character `index` of `count` whose image is
    // `characterWidth` wide, before the random turn: centred in its slot of
    // W / count x 0.5, moved by the larger font size and 100, kept inside
    // 0 ... W.
    static double characterX(double frameWidth, std::size_t count, std::size_t index, double characterWidth);

  private:
    std::optional<QImage> makeNoiseImage() const;
    std::optional<QImage> makeClutterImage() const;
    std::optional<QImage> makeTextImage(const std::string& text, double minFontSize, double maxFontSize,
                                        std::vector<CaptchaCharacterPlacement>* placements) const;
    std::optional<QImage> makeCharacterImage(char character, double fontSize) const;
    std::optional<QImage> distortTextImage(const QImage& text) const;
    std::optional<QImage> blendLayers(const QImage& noise, const QImage& clutter, const QImage& text) const;
    std::optional<QImage> applyRandomColorCube(const QImage& image) const;
    bool addRandomLines(QImage& layer, double minX, double maxX) const;

    QSizeF captchaFrameSize_;
    std::shared_ptr<CaptchaRandomSource> random_;
};

}  // namespace qm::uiagent
