/*
 * Paints a progress bar as two rounded rectangles, a full-width track and a fill over it, both
 * centred vertically in the given bounds.
 */
#include "ui-agent/BarProgressStyle.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace qm::uiagent {

namespace {
// The platform's system blue in dark appearance.
const QColor darkSystemBlue(10, 132, 255);
}  // namespace

QColor BarProgressStyle::effectiveFillColor() const {
    return dark ? darkSystemBlue : fillColor;
}
QColor BarProgressStyle::trackColor() const {
    return dark ? QColor(85, 85, 85) : QColor(200, 200, 200);
}

void BarProgressStyle::draw(QPainter& painter, const QRectF& bounds, double fraction) const {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // With bounds 20 tall and a height of 6, the bar starts 7 below the top.
    const QRectF bar(bounds.left(), bounds.top() + (bounds.height() - height) / 2, bounds.width(), height);
    const double radius = height / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QPainterPath track;
    track.addRoundedRect(bar, radius, radius);
    painter.fillPath(track, trackColor());
    // Zero is skipped because the minimum width would still paint a dot.
    if (fraction > 0) {
        // Never narrower than its round ends.
        QPainterPath fill;
        // A 200-wide bar of height 6 at 0.01 gets a fill 6 wide, not 2.
        fill.addRoundedRect(QRectF(bar.left(), bar.top(), std::max(bar.width() * fraction, height), height),
                            radius, radius);
        painter.fillPath(fill, effectiveFillColor());
    }
    painter.restore();
}

}  // namespace qm::uiagent
