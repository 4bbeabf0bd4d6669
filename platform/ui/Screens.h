#pragma once

#include <QRect>
#include <Qt>
#include <optional>

namespace qm {

// The main screen's visible frame: the primary screen's available geometry
// (the screen less the panels). None while there is no screen. Qt's y axis
// grows downwards: the top of the frame is its smallest y.
std::optional<QRect> mainScreenVisibleFrame();
// The whole primary screen; none without a screen.
std::optional<QRect> mainScreenFrame();

// Whether this process has a window system to open: a Qt platform named in
// its environment, or a display to connect to. Without one no QApplication
// can be made (Qt ends the process instead).
bool windowSystemAvailable();

// Whether the window system keeps windows in a stacking order. The offscreen
// and minimal ones do not: a window there is in front once shown, and asking
// to raise one only prints Qt's "This plugin does not support raise()".
bool windowSystemStacksWindows();

// The type of a small window that floats over the others with no place in
// the task bar (a banner, a pop-up): a tool window where windows stack; a
// plain window where they do not, since Qt raises a tool window each time it
// is shown.
Qt::WindowFlags floatingWindowType();

}  // namespace qm
