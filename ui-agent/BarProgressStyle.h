#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace qm::uiagent {

// How the maintenance pop-up draws a progress bar: a thin groove with round
// ends, and over it from the leading edge a fill as wide as the fraction.
// Empty, it is still a bar: a tall white track with an outline read as an
// empty text field.
struct BarProgressStyle {
    bool dark = false;
    QColor fillColor;
    double height = 0;  // the groove's thickness

    // The system blue in dark appearance, whatever fillColor says.
    QColor effectiveFillColor() const;
    // A grey a step darker than the light window, a step lighter than the
    // dark one.
    QColor trackColor() const;

    // Into `bounds` (leading-aligned, `height` tall); a fraction outside
    // 0 ... 1 is drawn at the nearer end.
    void draw(QPainter& painter, const QRectF& bounds, double fraction) const;
};

}  // namespace qm::uiagent
