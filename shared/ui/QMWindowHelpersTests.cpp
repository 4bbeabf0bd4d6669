#include "shared/ui/QMWindowHelpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <fstream>

#include "platform/ui/Screens.h"
#include "platform/ui/testing/QtMessages.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

TEST(QMWindowHelpers, PlacesAWindowInTheCentreOrTheTopRightCornerOfTheVisibleFrame) {
    test::testApplication();
    const QRect visible = *mainScreenVisibleFrame();
    QWidget window;
    window.resize(626, 448);
    setPositionToCenter(window);
    EXPECT_EQ(window.pos(),
              QPoint(visible.x() + (visible.width() - 626) / 2, visible.y() + (visible.height() - 448) / 2));
    setPositionToUpRightCorner(window);
    EXPECT_EQ(window.frameGeometry().top(), visible.top() + 10);
    EXPECT_EQ(window.frameGeometry().right(), visible.right() - 10);
}

bool anyPixel(const QImage& image, const std::function<bool(QColor)>& test) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (test(image.pixelColor(x, y))) return true;
    return false;
}

TEST(QMWindowHelpers, ImagesOfATextAndOfPaths) {
    test::testApplication();
    const QImage text = image("Q", 32, Qt::red);
    EXPECT_EQ(text.size(), QSize(32, 32));
    EXPECT_TRUE(
        anyPixel(text, [](QColor c) { return c.alpha() == 255 && c.red() == 255 && c.green() == 0; }));
    EXPECT_EQ(text.pixelColor(0, 0).alpha(), 0);

    QPainterPath line;
    line.moveTo(2, 10);
    line.lineTo(38, 10);
    const QImage paths = image(std::vector<QMStrokedPath>{{line, 1}}, QSize(40, 20));
    EXPECT_EQ(paths.size(), QSize(40, 20));
    EXPECT_GT(paths.pixelColor(20, 10).alpha(), 0);
    EXPECT_EQ(paths.pixelColor(20, 10).red(), 0);
    EXPECT_EQ(paths.pixelColor(20, 2).alpha(), 0);
}

// How much of the image a drawing covers, summed over its pixels.
double coverage(const QImage& image) {
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) sum += image.pixelColor(x, y).alphaF();
    return sum;
}

// The text was drawn at the font size rounded up to a whole pixel, so the
// captcha's characters, each of a random size from 35 to 55, came in whole
// sizes only. Sizes a fraction apart draw the text a fraction apart.
TEST(QMWindowHelpers, ATextIsDrawnAtItsFontSizeToTheFraction) {
    test::testApplication();
    const struct {
        double smaller;
        double larger;
    } pairs[] = {{40.1, 40.9}, {35.2, 35.8}, {54.3, 54.7}};
    for (const auto& pair : pairs) {
        const QImage smaller = image("H", pair.smaller, Qt::black);
        const QImage larger = image("H", pair.larger, Qt::black);
        ASSERT_EQ(smaller.size(), larger.size()) << "one square: the size rounded up";
        EXPECT_LT(coverage(smaller), coverage(larger)) << pair.smaller << " and " << pair.larger;
    }
}

// The rows a horizontal line covers, as the stroke was drawn.
int coveredRows(const QImage& image, int x) {
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) rows += image.pixelColor(x, y).alpha() > 128 ? 1 : 0;
    return rows;
}

// The path helper once stroked every path one pixel wide, so the captcha's
// lines (2), circles (5) and rectangles (6) could not be drawn with it.
TEST(QMWindowHelpers, EachPathIsStrokedAtItsOwnWidthInListOrder) {
    test::testApplication();
    // Three horizontal lines, each centred so that its stroke covers whole
    // rows: the rows it covers are its width.
    const struct {
        double width;
        double y;
        int firstRow;
    } lines[] = {{2, 20, 10}, {5, 40.5, 30}, {6, 60, 50}};
    std::vector<QMStrokedPath> paths;
    for (const auto& line : lines) {
        QPainterPath path;
        path.moveTo(5, line.y);
        path.lineTo(95, line.y);
        paths.push_back({path, line.width});
    }
    const QImage drawn = image(paths, QSize(100, 80));
    for (const auto& line : lines)
        EXPECT_EQ(coveredRows(drawn.copy(0, line.firstRow, 100, 20), 50), static_cast<int>(line.width))
            << line.width;
    EXPECT_EQ(drawn.pixelColor(50, 20).red(), 0);
}

}  // namespace
TEST(QMWindowHelpers, HeaderIconGoesToTheWindowOfAViewInOneAndNowhereElse) {
    test::testApplication();
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(Qt::red);

    QWidget window;
    auto* view = new QWidget(&window);
    setHeaderIcon(*view, picture);
    EXPECT_EQ(window.windowFilePath(), "Title");
    ASSERT_FALSE(window.windowIcon().isNull());
    EXPECT_EQ(window.windowIcon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));

    QWidget alone;
    const QIcon before = alone.windowIcon();
    setHeaderIcon(alone, picture);
    EXPECT_EQ(alone.windowFilePath(), "");
    EXPECT_EQ(alone.windowIcon().cacheKey(), before.cacheKey());
}

// A good run of the programs offscreen printed "This plugin does not support
// raise()" each time a window was brought to the front.
TEST(QMWindowHelpers, BringingAWindowToTheFrontOffscreenSaysNothing) {
    test::testApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    QWidget window;
    window.resize(200, 100);
    const test::QtMessages messages;
    bringToFront(window);
    test::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(messages.said(), std::vector<std::string>{});
}

// The icon a bundle carries in its resources; none from a bundle without one
// or with a file that is no picture.
TEST(QMWindowHelpers, TheIconOfABundleAndTheProgramsIconFromIt) {
    test::testApplication();
    test::TemporaryDirectory bundle;
    std::filesystem::create_directories(bundle.path() / "Contents/Resources");
    const std::string path = bundle.path().string();
    EXPECT_TRUE(bundleIcon(path).isNull());
    EXPECT_TRUE(bundleIcon("").isNull());
    std::ofstream(bundle.path() / "Contents/Resources/AppIcon.png") << "not a picture";
    EXPECT_TRUE(bundleIcon(path).isNull());
    EXPECT_FALSE(setApplicationIconFromBundle(path));

    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString(path + "/Contents/Resources/AppIcon.png"), "PNG"));
    const QIcon before = QApplication::windowIcon();
    ASSERT_FALSE(bundleIcon(path).isNull());
    EXPECT_TRUE(setApplicationIconFromBundle(path));
    EXPECT_EQ(QApplication::windowIcon().pixmap(32, 32).toImage().pixelColor(16, 16), QColor(Qt::blue));
    QApplication::setWindowIcon(before);
}

}  // namespace qm
