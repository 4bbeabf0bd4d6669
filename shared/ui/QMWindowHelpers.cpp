/*
 * Draws text and paths into transparent images, places and raises windows, and sets their icons.
 * Placement goes by the main screen's visible frame, and the application icon is changed only when
 * the bundle's picture could be read.
 */
#include "shared/ui/QMWindowHelpers.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <cmath>

#include "platform/ui/Screens.h"
#include "platform/ui/WindowStyle.h"

namespace qm {

QImage image(const std::string& from, double fontSize, const QColor& textColor) {
    // A size of 12.5 gives a side of 13. The minimum of 1 matters because an image without pixels
    // is null and cannot be painted on.
    const int side = std::max(1, static_cast<int>(std::ceil(fontSize)));
    QImage result(side, side, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    // A pixel size is a whole number; at 72 dots per inch a point is a pixel,
    // so the size is kept to the fraction in points.
    result.setDotsPerMeterX(2835);
    // 72 dots per inch is 72 / 0.0254 = 2834.6 dots per metre, rounded to 2835.
    result.setDotsPerMeterY(2835);
    QFont font = WindowStyle::font(side, QFont::Bold);
    // Replaces the whole-pixel size the font was made with: for 12.5 the side is 13 but the text
    // stays 12.5.
    font.setPointSizeF(fontSize);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(textColor);
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QString::fromStdString(from));
    return result;
}

QImage image(const std::vector<QMStrokedPath>& from, const QSize& with) {
    QImage result(with.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    for (const auto& stroked : from) {
        painter.setPen(QPen(Qt::black, stroked.lineWidth));
        painter.drawPath(stroked.path);
    }
    return result;
}

void setPositionToCenter(QWidget& window) {
    const auto visible = mainScreenVisibleFrame();
    if (!visible) return;
    const QSize size = window.frameGeometry().size();
    // A window of 400 by 300 in a frame of 1440 by 875 at (0, 25) goes to (520, 312). The size
    // includes the window's frame, whose corner is what move() places.
    window.move(visible->x() + (visible->width() - size.width()) / 2,
                visible->y() + (visible->height() - size.height()) / 2);
}

void setPositionToUpRightCorner(QWidget& window) {
    const auto visible = mainScreenVisibleFrame();
    if (!visible) return;
    const QSize size = window.frameGeometry().size();
    window.move(visible->x() + visible->width() - size.width() - 10, visible->y() + 10);
}

void bringToFront(QWidget& window) {
    window.setVisible(true);
    if (windowSystemStacksWindows()) window.raise();
    window.activateWindow();
}

void setHeaderIcon(QWidget& view, const QImage& image) {
    // Qt's window() returns the view itself when it has no parent, so the parent is what has to be
    // tested.
    if (!view.parentWidget()) return;
    QWidget* window = view.window();
    window->setWindowFilePath(QStringLiteral("Title"));
    window->setWindowIcon(QIcon(QPixmap::fromImage(image)));
}

QIcon bundleIcon(const std::string& bundlePath) {
    // An empty path would otherwise look for "/Contents/Resources/AppIcon.png" at the file
    // system's root.
    if (bundlePath.empty()) return {};
    const QPixmap picture(QString::fromStdString(bundlePath + "/Contents/Resources/AppIcon.png"), "PNG");
    if (picture.isNull()) return {};
    return QIcon(picture);
}

bool setApplicationIconFromBundle(const std::string& bundlePath) {
    const QIcon icon = bundleIcon(bundlePath);
    if (icon.isNull()) return false;
    QApplication::setWindowIcon(icon);
    return true;
}

}  // namespace qm
