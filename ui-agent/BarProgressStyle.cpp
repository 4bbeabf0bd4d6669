#include "ui-agent/BarProgressStyle.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace qm::uiagent {

namespace {
constexpr double cornerRadius = 5;
// The platform's system blue in dark appearance.
const QColor darkSystemBlue(10, 132, 255);
}  // namespace

QColor BarProgressStyle::effectiveFillColor() const {
    return dark ? darkSystemBlue : fillColor;
}
QColor BarProgressStyle::trackColor() const {
    return dark ? QColor(Qt::gray) : QColor(Qt::white);
}
QColor BarProgressStyle::outlineColor() const {
    return dark ? QColor(Qt::white) : QColor(Qt::gray);
}

void BarProgressStyle::draw(QPainter& painter, const QRectF& bounds, double fraction) const {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const QRectF bar(bounds.left(), bounds.top() + (bounds.height() - height) / 2, bounds.width(), height);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    const QRectF track = bar.adjusted(1, 1, -1, -1);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, cornerRadius, cornerRadius);
    painter.setClipPath(trackPath);
    painter.fillPath(trackPath, trackColor());

    const QRectF fillBounds(bar.left(), bar.top(), bar.width() * fraction, bar.height());
    const QRectF fill = fillBounds.adjusted(2, 2, -2, -2);
    if (fill.width() > 0) {
        QPainterPath fillPath;
        fillPath.addRoundedRect(fill, cornerRadius, cornerRadius);
        painter.fillPath(fillPath, effectiveFillColor());
    }
    painter.setClipping(false);
    painter.setPen(QPen(outlineColor(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(trackPath);
    painter.restore();
}

}  // namespace qm::uiagent
