#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace qm::uiagent {

// How the maintenance pop-up draws a progress bar: a rounded track, and over
// it from the leading edge a rounded fill as wide as the fraction.
struct BarProgressStyle {
    bool dark = false;
    QColor fillColor;
    double height = 0;

    // The system blue in dark appearance, whatever fillColor says.
    QColor effectiveFillColor() const;
    QColor trackColor() const;    // grey dark, white light
    QColor outlineColor() const;  // white dark, grey light

    // Into `bounds` (leading-aligned, `height` tall); a fraction outside
    // 0 ... 1 is drawn at the nearer end.
    void draw(QPainter& painter, const QRectF& bounds, double fraction) const;
};

}  // namespace qm::uiagent
