#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QSize>
#include <string>
#include <vector>

class QWidget;

namespace qm {

// Drawing and placing windows, for the programs with windows. Sizes are in
// device-independent pixels (one point of the windows' design each).

// A vector path as a drawing keeps it: the outline and the width its stroke
// is drawn with.
struct QMStrokedPath {
    QPainterPath path;
    double lineWidth = 1;
};

// A square transparent image of side `fontSize` with `from` drawn in it,
// centred, in bold DejaVu Sans of size `fontSize` (to the fraction), in
// `textColor`; the side is `fontSize` rounded up to a whole pixel.
QImage image(const std::string& from, double fontSize, const QColor& textColor);
// A transparent image of size `with` with each path stroked in black at its
// own line width, in order.
QImage image(const std::vector<QMStrokedPath>& from, const QSize& with);

// Gives the window a view is part of the represented location "Title" and
// `image` as the icon its title bar shows for it; nothing for a view that is
// in no window (one without a parent).
void setHeaderIcon(QWidget& view, const QImage& image);
// Moves the window so that it is centred in the main screen's visible frame;
// nothing without a screen.
void setPositionToCenter(QWidget& window);
// Moves the window to the top-right corner of the main screen's visible
// frame, 10 inside its right edge and 10 below its top; nothing without a
// screen.
void setPositionToUpRightCorner(QWidget& window);
// Shows the window in front of every other window, whichever program is
// active, and gives it the keyboard.
void bringToFront(QWidget& window);

// The icon a program's bundle carries, "Contents/Resources/AppIcon.png"; a
// null icon when the bundle has none that reads as a picture.
QIcon bundleIcon(const std::string& bundlePath);
// The program's own icon, which its windows and icon areas show, from its
// bundle; false (and the icon left as it was) when the bundle has none.
bool setApplicationIconFromBundle(const std::string& bundlePath);

}  // namespace qm
