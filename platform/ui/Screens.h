#pragma once

#include <QRect>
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

}  // namespace qm
