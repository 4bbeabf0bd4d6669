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

}  // namespace qm
