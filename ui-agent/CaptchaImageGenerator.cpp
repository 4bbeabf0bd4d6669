/*
 * Renders a code as a distorted picture. Coloured noise, a clutter of lines and shapes, and the
 * bent and turned characters are drawn as separate layers; the clutter is overlaid on the noise,
 * the characters are subtracted from that, a random colour table recolours the result and a
 * vertical flip turns it upright. A step that cannot get its image ends the call with no result,
 * except that a single failed character is left out. The steps draw from one shared random source,
 * so reordering them changes the picture that a given sequence produces.
 */
#include "ui-agent/CaptchaImageGenerator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include "shared/ui/QMWindowHelpers.h"

namespace qm::uiagent {

namespace {

// The layers are composed in the coordinates their geometry is given in: origin at
// the bottom-left corner, y growing upwards. A QImage's first row is its top,
// so the layers are kept upside down (row r holds y = r) and the result is
// flipped once, at the end. A character drawn by QPainter is upright in its
// own image and is flipped when it enters the pipeline.

// The torus lens's own defaults: the ring's radius, its width and the
// refraction of its glass.
constexpr double torusRadius = 160;
constexpr double torusWidth = 80;
constexpr double torusRefraction = 1.7;

// The checkerboard's defaults: a square corner at (150, 150), the square at
// that corner's upper right white.
constexpr double checkerboardCenter = 150;

struct PixelF {
    float r, g, b, a;  // premultiplied, 0 ... 1
};

PixelF unpackPixel(QRgb value) {
    constexpr float scale = 1.0f / 255.0f;
    return {qRed(value) * scale, qGreen(value) * scale, qBlue(value) * scale, qAlpha(value) * scale};
}

// The pixels of an image as rows of QRgb, read without a call per pixel.
class PixelRows {
  public:
    // Holds a bare pointer into the image, which must outlive this object, stay unmodified and
    // have 32-bit pixels. The stride is counted in pixels, not bytes, and taken from the image
    // because rows may be longer than the width.
    explicit PixelRows(const QImage& image)
        : bits_(reinterpret_cast<const QRgb*>(image.constBits())),
          stride_(image.bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb))),
          width_(image.width()),
          height_(image.height()) {}
    // There is no bounds check here; callers test the coordinates or loop within the image's size.
    QRgb at(int x, int y) const { return bits_[y * stride_ + x]; }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    const QRgb* bits_;
    qsizetype stride_;
    int width_;
    int height_;
};

PixelF readPixel(const PixelRows& image, int x, int y) {
    return unpackPixel(image.at(x, y));
}

QRgb packPixel(PixelF p) {
    // Adding 0.5 rounds to the nearest byte: 0.5 becomes 128. The clamp comes first, so callers
    // may pass values outside 0 ... 1, as the noise does.
    auto channel = [](float v) { return static_cast<int>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    int a = channel(p.a);
    // A premultiplied colour never exceeds its alpha.
    return qRgba(std::min(channel(p.r), a), std::min(channel(p.g), a), std::min(channel(p.b), a), a);
}

// A null image stands for failure, for an empty size as well as for a failed allocation; callers
// test isNull().
QImage newLayer(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    // A new QImage has uninitialised pixels, and the layers are painted over on the assumption
    // that they start clear.
    image.fill(Qt::transparent);
    return image;
}

// Bilinear sample of a premultiplied image; transparent outside it.
PixelF samplePixel(const PixelRows& image, double x, double y) {
    // Pixel centres sit at half coordinates.
    double fx = x - 0.5;
    double fy = y - 0.5;
    // Floor, not a plain cast: a cast would turn -0.3 into 0, while floor gives -1, so that an
    // edge pixel blends with the transparent outside.
    int x0 = static_cast<int>(std::floor(fx));
    int y0 = static_cast<int>(std::floor(fy));
    auto wx = static_cast<float>(fx - x0);
    auto wy = static_cast<float>(fy - y0);
    const int width = image.width();
    const int height = image.height();
    // The point is exactly on a pixel centre, for example x = 10.5 gives fx = 10 and a weight of
    // 0. One read gives the same answer as four.
    if (wx == 0 && wy == 0) {
        if (x0 < 0 || y0 < 0 || x0 >= width || y0 >= height) return {0, 0, 0, 0};
        return readPixel(image, x0, y0);
    }
    PixelF result{0, 0, 0, 0};
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            int px = x0 + dx;
            int py = y0 + dy;
            // Neighbours outside the image are skipped without rescaling the other weights, so the
            // picture fades out at its border. Premultiplied colours keep that fade free of dark
            // fringes.
            if (px < 0 || py < 0 || px >= width || py >= height) continue;
            float weight = (dx ? wx : 1 - wx) * (dy ? wy : 1 - wy);
            PixelF p = readPixel(image, px, py);
            result.r += p.r * weight;
            result.g += p.g * weight;
            result.b += p.b * weight;
            result.a += p.a * weight;
        }
    }
    return result;
}

// The checkerboard's values along one axis (+1 or -1), blurred by a Gaussian
// of the given radius; the board is the product of the two axes, so its blur
// is the product of the blurred axes.
std::vector<double> blurredCheckerboardAxis(int length, double squareWidth, double sigma) {
    // The kernel is cut off at three sigma: a sigma of 10 gives a reach of 30 and 61 weights.
    // Sigma must be above zero, or the single weight is 0 / 0.
    const int reach = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> kernel(2 * reach + 1);
    double sum = 0;
    for (int i = -reach; i <= reach; ++i) {
        kernel[i + reach] = std::exp(-(i * i) / (2 * sigma * sigma));
        sum += kernel[i + reach];
    }
    // With weights that sum to 1, the flat inside of a square stays at +1 or -1 and only the
    // borders are softened.
    for (double& k : kernel) k /= sum;
    // Padded by the reach on both sides, so entry i stands for pixel i - reach and the sum below
    // needs no edge handling.
    std::vector<double> squares(static_cast<std::size_t>(length + 2 * reach));
    for (int i = 0; i < length + 2 * reach; ++i) {
        // With squares 500 wide, pixel 150 has its centre at 150.5 and gets index 0, so +1; pixel
        // 149 gets index -1, so -1.
        double index = std::floor((i - reach + 0.5 - checkerboardCenter) / squareWidth);
        squares[i] = std::fmod(std::abs(index), 2.0) == 0 ? 1.0 : -1.0;
    }
    std::vector<double> axis(length);
    for (int x = 0; x < length; ++x) {
        double value = 0;
        for (int i = 0; i <= 2 * reach; ++i) value += kernel[i] * squares[x + i];
        axis[x] = value;
    }
    return axis;
}

float overlayChannel(float background, float source) {
    return background <= 0.5f ? 2 * background * source : 1 - 2 * (1 - background) * (1 - source);
}

}  // namespace

// The random source must not be null, since drawing uses it without a test.
CaptchaImageGenerator::CaptchaImageGenerator(QSizeF captchaFrameSize,
                                             std::shared_ptr<CaptchaRandomSource> random)
    : captchaFrameSize_(captchaFrameSize), random_(std::move(random)) {}

// The characters share half of the frame's width: in a frame of 500, five characters get slots of
// 50. A character 30 wide at index 2 is centred in its slot at 10 + 100 = 110, before
// characterOffset is added. The clamp applies to the left edge, which goes negative when a
// character is much wider than its slot. The count must not be zero.
double CaptchaImageGenerator::characterX(double frameWidth, std::size_t count, std::size_t index,
                                         double characterWidth) {
    double slot = frameWidth / static_cast<double>(count) * 0.5;
    double x = (slot - characterWidth) * 0.5 + static_cast<double>(index) * slot + characterOffset;
    return std::clamp(x, 0.0, frameWidth);
}

std::optional<QImage> CaptchaImageGenerator::generateCaptchaImage(const std::string& text) const {
    return generateCaptchaImage(text, nullptr);
}

std::optional<QImage> CaptchaImageGenerator::generateCaptchaImage(
    const std::string& text, std::vector<CaptchaCharacterPlacement>* placements) const {
    auto noise = makeNoiseImage();
    if (!noise) return std::nullopt;
    auto clutter = makeClutterImage();
    if (!clutter) return std::nullopt;
    auto textLayer = makeTextImage(text, minFontSize, maxFontSize, placements);
    if (!textLayer) return std::nullopt;
    auto blended = blendLayers(*noise, *clutter, *textLayer);
    if (!blended) return std::nullopt;
    auto coloured = applyRandomColorCube(*blended);
    if (!coloured) return std::nullopt;
    QImage upright = coloured->mirrored(false, true);
    if (upright.isNull()) return std::nullopt;
    return upright;
}

std::optional<QImage> CaptchaImageGenerator::makeNoiseImage() const {
    const int width = qRound(captchaFrameSize_.width());
    const int height = qRound(captchaFrameSize_.height());
    QImage image = newLayer(width, height);
    if (image.isNull()) return std::nullopt;
    // Three bytes for each pixel. The casts come before the multiplication, so the product is not
    // computed in int.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    random_->fill(bytes);
    // Drawn once for the whole image and after the bytes; the order matters for a repeatable
    // sequence.
    const float saturation = static_cast<float>(captchaRandomDouble(*random_, 0, 1));
    const auto brightness = static_cast<float>(noiseBrightness);
    const auto contrast = static_cast<float>(noiseContrast);
    std::size_t next = 0;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            float c[3];
            for (float& channel : c) channel = bytes[next++] / 255.0f;
            // The weights add up to 1, so a grey pixel keeps its value. Below, a saturation of 0
            // turns the noise grey and 1 leaves its colours alone.
            float luma = 0.2125f * c[0] + 0.7154f * c[1] + 0.0721f * c[2];
            for (float& channel : c) {
                channel = luma + saturation * (channel - luma);
                channel += brightness;
                // Contrast stretches around the middle grey, 0.5, and comes after brightness, so
                // it scales that shift too.
                channel = (channel - 0.5f) * contrast + 0.5f;
            }
            row[x] = packPixel({c[0], c[1], c[2], 1});
        }
    }
    return image;
}

// Both ends of a line have their x inside the given band and their y anywhere in the frame's
// height. Lines are gathered first and stroked in one image, which is then painted over what the
// layer already holds.
bool CaptchaImageGenerator::addRandomLines(QImage& layer, double minX, double maxX) const {
    const double height = captchaFrameSize_.height();
    std::vector<QMStrokedPath> paths;
    for (int i = 0; i < linesPerBand; ++i) {
        const double x1 = captchaRandomDouble(*random_, minX, maxX);
        const double y1 = captchaRandomDouble(*random_, 0, height);
        const double x2 = captchaRandomDouble(*random_, minX, maxX);
        const double y2 = captchaRandomDouble(*random_, 0, height);
        QPainterPath line;
        line.moveTo(x1, y1);
        line.lineTo(x2, y2);
        paths.push_back({line, lineWidth});
    }
    const QImage lines = image(paths, layer.size());
    if (lines.isNull()) return false;
    QPainter over(&layer);
    over.drawImage(0, 0, lines);
    return true;
}

std::optional<QImage> CaptchaImageGenerator::makeClutterImage() const {
    const double width = captchaFrameSize_.width();
    const double height = captchaFrameSize_.height();
    QImage layer = newLayer(qRound(width), qRound(height));
    if (layer.isNull()) return std::nullopt;
    // For a width of 300 the bands are 0 to 100, 100 to 300, 100 to 200 and 0 to 300. The middle
    // third lies in three of them and so tends to be the most crowded.
    const std::pair<double, double> bands[lineBands] = {
        {0, width / 3}, {width / 3, width}, {width / 3, width - width / 3}, {0, width}};
    for (auto [minX, maxX] : bands)
        if (!addRandomLines(layer, minX, maxX)) return std::nullopt;

    // The same count is used for the circles and again for the rectangles, so twice this many
    // shapes are drawn.
    const auto count = static_cast<int>(minShapes + captchaRandomInRange(*random_, 0, extraShapes));
    std::vector<QMStrokedPath> paths;
    for (int i = 0; i < count; ++i) {
        // This is a corner of the circle's box, not its centre, so a circle can run past the
        // frame's far edges and be cut off.
        const double x = captchaRandomDouble(*random_, 0, width);
        const double y = captchaRandomDouble(*random_, 0, height);
        QPainterPath circle;
        circle.addEllipse(QRectF(x, y, circleSide, circleSide));
        paths.push_back({circle, circleLineWidth});
    }
    const auto frameWidth = static_cast<std::uint32_t>(layer.width());
    const auto frameHeight = static_cast<std::uint32_t>(layer.height());
    for (int i = 0; i < count; ++i) {
        // The added 1 keeps a side from being zero.
        const std::uint32_t w = 1 + captchaRandom32Below(*random_, rectangleSideBound);
        const std::uint32_t h = 1 + captchaRandom32Below(*random_, rectangleSideBound);
        // The comparison guards an unsigned subtraction: 40 - 50 would wrap to 4294967286. A
        // rectangle at least as large as the frame passes a bound of 0 instead.
        const std::uint32_t x = captchaRandom32Below(*random_, frameWidth > w ? frameWidth - w : 0);
        const std::uint32_t y = captchaRandom32Below(*random_, frameHeight > h ? frameHeight - h : 0);
        QPainterPath rectangle;
        rectangle.addRect(QRectF(x, y, w, h));
        paths.push_back({rectangle, rectangleLineWidth});
    }
    const QImage shapes = image(paths, layer.size());
    if (shapes.isNull()) return std::nullopt;
    QPainter over(&layer);
    over.drawImage(0, 0, shapes);
    return layer;
}

std::optional<QImage> CaptchaImageGenerator::makeCharacterImage(char character, double fontSize) const {
    const QImage glyph = image(std::string(1, character), fontSize, Qt::black);
    if (glyph.isNull()) return std::nullopt;
    QImage flipped = glyph.mirrored(false, true);
    if (flipped.isNull()) return std::nullopt;

    // A ring-shaped lens about the image's centre: points on the ring read
    // from further in or out along their radius, the rest stays.
    QImage lensed = newLayer(flipped.width(), flipped.height());
    if (lensed.isNull()) return std::nullopt;
    const double cx = flipped.width() * 0.5;
    const double cy = flipped.height() * 0.5;
    const PixelRows flippedRows(flipped);
    const double halfWidth = torusWidth * 0.5;
    for (int y = 0; y < lensed.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(lensed.scanLine(y));
        for (int x = 0; x < lensed.width(); ++x) {
            double dx = x + 0.5 - cx;
            double dy = y + 0.5 - cy;
            double r = std::hypot(dx, dy);
            // Across the ring t goes from -1 at a radius of 120 to 1 at 200. Points nearer the
            // centre than 120 pixels, or farther out than 200, are left alone, so a small glyph
            // passes unchanged.
            double t = (r - torusRadius) / halfWidth;
            double sourceR = r;
            // The shift is zero in the middle of the ring and at both of its edges, so the lens
            // joins the rest without a seam. At r = 180, t is 0.5 and the shift about 7.1, so the
            // pixel is read from a radius of about 172.9.
            if (std::abs(t) < 1)
                sourceR = r - t * std::sqrt(1 - t * t) * halfWidth * (1 - 1 / torusRefraction);
            // The exact centre has no direction to move in, and dividing by its radius of 0 would
            // give no usable number.
            double factor = r > 0 ? sourceR / r : 1;
            row[x] = packPixel(samplePixel(flippedRows, cx + dx * factor, cy + dy * factor));
        }
    }

    // Fitting the character into the frame only ever shrinks it: enlarged
    // to the frame's height, five characters 200 points tall would overlap
    // in their 50-point slots and rise out of the frame, and nobody could
    // read the code back.
    const double scale = std::min(
        {1.0, captchaFrameSize_.height() / lensed.height(), captchaFrameSize_.width() / lensed.width()});
    const int scaledWidth = static_cast<int>(std::lround(lensed.width() * scale));
    const int scaledHeight = static_cast<int>(std::lround(lensed.height() * scale));
    // A very narrow or flat glyph can round to zero pixels on one side once it is shrunk.
    if (scaledWidth <= 0 || scaledHeight <= 0) return std::nullopt;
    QImage scaled = lensed.scaled(scaledWidth, scaledHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull()) return std::nullopt;
    return scaled;
}

std::optional<QImage> CaptchaImageGenerator::makeTextImage(
    const std::string& text, double minSize, double maxSize,
    std::vector<CaptchaCharacterPlacement>* placements) const {
    const double width = captchaFrameSize_.width();
    const double height = captchaFrameSize_.height();
    QImage layer = newLayer(qRound(width), qRound(height));
    if (layer.isNull()) return std::nullopt;
    {
        // The painter lives in its own block so that painting has ended before the layer is read
        // for the distortion.
        QPainter painter(&layer);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        for (std::size_t i = 0; i < text.size(); ++i) {
            double fontSize = captchaRandomDouble(*random_, minSize, maxSize);
            auto character = makeCharacterImage(text[i], fontSize);
            // A character without an image leaves its slot empty. The others keep their places,
            // because x depends on the index and the full length of the text.
            if (!character) continue;
            double x = characterX(width, text.size(), i, character->width());
            // The frame has to be at least minSize plus two margins tall for this range to be in
            // order.
            double y = captchaRandomDouble(*random_, topMargin, height - minSize - topMargin);
            double angle = captchaRandomDouble(*random_, -maxAngle, maxAngle);
            QTransform transform;
            // In this order the character is turned about its own origin and then moved to (x, y);
            // the other way round, the turn would swing its position too. setTransform replaces
            // the previous matrix, so turns do not add up from one character to the next.
            transform.translate(x, y);
            transform.rotateRadians(angle);
            painter.setTransform(transform);
            painter.drawImage(0, 0, *character);
            if (placements)
                placements->push_back({i, fontSize, static_cast<double>(character->width()),
                                       static_cast<double>(character->height()), x, y, angle});
        }
    }
    return distortTextImage(layer);
}

std::optional<QImage> CaptchaImageGenerator::distortTextImage(const QImage& text) const {
    QImage distorted = newLayer(text.width(), text.height());
    if (distorted.isNull()) return std::nullopt;
    // Both axes use the frame's width as the square's side, which keeps the board's fields square
    // even in a wide, low frame.
    const auto columns =
        blurredCheckerboardAxis(text.width(), captchaFrameSize_.width(), displacementBlurRadius);
    const auto rows =
        blurredCheckerboardAxis(text.height(), captchaFrameSize_.width(), displacementBlurRadius);
    const PixelRows textRows(text);
    for (int y = 0; y < text.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(distorted.scanLine(y));
        for (int x = 0; x < text.width(); ++x) {
            // The board is grey: its red and green, which move x and y, agree.
            // The scale counts hundredths of a point: taken as whole points,
            // the board's flat squares would move the text 500 points out of
            // the frame and leave only smears along their edges.
            double map = 0.5 + 0.5 * columns[x] * rows[y];
            // The map lies between 0 and 1, so the shift runs from -displacementScale / 200 to
            // +displacementScale / 200. Where two squares meet, the blurred value passes through
            // zero and so does the shift.
            double shift = displacementScale * (map - 0.5) / 100;
            // Works backwards: each target pixel asks where its colour comes from, so stretched
            // areas get no gaps.
            row[x] = packPixel(samplePixel(textRows, x + 0.5 + shift, y + 0.5 + shift));
        }
    }
    return distorted;
}

std::optional<QImage> CaptchaImageGenerator::blendLayers(const QImage& noise, const QImage& clutter,
                                                         const QImage& text) const {
    if (noise.isNull() || clutter.isNull() || text.isNull()) return std::nullopt;
    // The noise and text layers are brought to the clutter layer's size.
    auto fitted = [&](const QImage& image) {
        if (image.size() == clutter.size()) return image;
        return image.scaled(clutter.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    const QImage background = fitted(noise);
    const QImage subtrahend = fitted(text);
    if (background.isNull() || subtrahend.isNull()) return std::nullopt;
    QImage result = newLayer(clutter.width(), clutter.height());
    if (result.isNull()) return std::nullopt;
    const PixelRows backgroundRows(background), clutterRows(clutter), subtrahendRows(subtrahend);
    for (int y = 0; y < result.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < result.width(); ++x) {
            PixelF b = readPixel(backgroundRows, x, y);
            PixelF s = readPixel(clutterRows, x, y);
            // Overlay of the clutter over the noise, with the alpha of both.
            auto blend = [&](float cs, float cb) {
                // Overlay needs plain colours, so the alpha is divided out; a clear pixel has none
                // to divide by and counts as 0.
                float unS = s.a > 0 ? cs / s.a : 0;
                float unB = b.a > 0 ? cb / b.a : 0;
                // The first two terms keep the share where just one layer covers the pixel, the
                // last one is the overlap. With no clutter, s.a is 0 and the noise comes through
                // unchanged.
                return cs * (1 - b.a) + cb * (1 - s.a) + s.a * b.a * overlayChannel(unB, unS);
            };
            // The alpha is the union of both: 0.5 and 0.5 give 0.75. Over opaque noise it is 1.
            PixelF over{blend(s.r, b.r), blend(s.g, b.g), blend(s.b, b.b), s.a + b.a - s.a * b.a};
            // Subtract takes the text from that result channel by channel,
            // alpha included: the characters leave see-through holes.
            PixelF t = readPixel(subtrahendRows, x, y);
            // An opaque black glyph pixel is (0, 0, 0, 1): it takes nothing from the colours but
            // brings the alpha to 0, and packPixel then limits the colours to that alpha. A
            // half-covered edge pixel over opaque noise keeps an alpha of 0.5.
            PixelF out{std::max(0.0f, over.r - t.r), std::max(0.0f, over.g - t.g),
                       std::max(0.0f, over.b - t.b), std::max(0.0f, over.a - t.a)};
            row[x] = packPixel(out);
        }
    }
    return result;
}

std::optional<QImage> CaptchaImageGenerator::applyRandomColorCube(const QImage& image) const {
    constexpr int n = colorCubeDimension;
    std::array<std::array<float, 4>, n * n * n> cube{};
    for (auto& entry : cube) {
        float red = captchaRandomFloat(*random_, 0, 1.0f / 3);
        float green = captchaRandomFloat(*random_, 0, 1.0f / 3);
        float any = captchaRandomFloat(*random_, 0, 1);
        float blueish = captchaRandomFloat(*random_, 0.5f, 0.8333334f);
        // Red and green come from the lowest third, while blue can reach 0.83, so the palette
        // leans to blue. Taking the smaller value lets blue be low as well: 0.6 and 0.2 give 0.2,
        // 0.6 and 0.9 give 0.6.
        entry = {red, green, std::min(blueish, any), 1.0f};
    }
    QImage result = newLayer(image.width(), image.height());
    if (result.isNull()) return std::nullopt;
    auto lookup = [&](float r, float g, float b) {
        // Red varies fastest through the cube's entries, then green, then blue.
        float pr = r * (n - 1), pg = g * (n - 1), pb = b * (n - 1);
        // The cap keeps the upper neighbour inside the cube. With n = 4 and r = 1, pr is 3, r0 is
        // held at 2 and fr becomes 1, so the last entry gets the full weight. This needs a
        // dimension of at least 2.
        int r0 = std::min(static_cast<int>(pr), n - 2), g0 = std::min(static_cast<int>(pg), n - 2),
            b0 = std::min(static_cast<int>(pb), n - 2);
        float fr = pr - r0, fg = pg - g0, fb = pb - b0;
        std::array<float, 4> out{};
        for (int k = 0; k < 8; ++k) {
            // The three bits of k pick one of the eight surrounding entries: k = 5 is the upper
            // red, lower green and upper blue one. The eight weights add up to 1.
            int dr = k & 1, dg = (k >> 1) & 1, db = (k >> 2) & 1;
            float weight = (dr ? fr : 1 - fr) * (dg ? fg : 1 - fg) * (db ? fb : 1 - fb);
            const auto& entry = cube[(r0 + dr) + (g0 + dg) * n + (b0 + db) * n * n];
            for (int c = 0; c < 4; ++c) out[c] += weight * entry[c];
        }
        return out;
    };
    const PixelRows imageRows(image);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            PixelF p = readPixel(imageRows, x, y);
            // Clear pixels skip the table, so the holes left by the characters stay clear and the
            // division below never meets a zero alpha.
            if (p.a <= 0) {
                row[x] = 0;
                continue;
            }
            // The table is indexed by plain colour, hence the division by alpha. The limit of 1
            // keeps the index in range even if a quotient comes out slightly above it.
            auto mapped =
                lookup(std::min(1.0f, p.r / p.a), std::min(1.0f, p.g / p.a), std::min(1.0f, p.b / p.a));
            float alpha = p.a * mapped[3];
            // The colours are multiplied by alpha again, as the layer's format requires. The
            // table's own alpha is 1, so the pixel keeps the alpha it had.
            row[x] = packPixel({mapped[0] * alpha, mapped[1] * alpha, mapped[2] * alpha, alpha});
        }
    }
    return result;
}

}  // namespace qm::uiagent
