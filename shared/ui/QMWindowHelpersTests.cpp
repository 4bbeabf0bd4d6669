#include "shared/ui/QMWindowHelpers.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/ui/Screens.h"
#include "platform/ui/testing/QtTestApplication.h"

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
    const QImage paths = image(std::vector<QPainterPath>{line}, QSize(40, 20));
    EXPECT_EQ(paths.size(), QSize(40, 20));
    EXPECT_GT(paths.pixelColor(20, 10).alpha(), 0);
    EXPECT_EQ(paths.pixelColor(20, 10).red(), 0);
    EXPECT_EQ(paths.pixelColor(20, 2).alpha(), 0);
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

}  // namespace qm
