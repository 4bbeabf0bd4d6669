#pragma once

#include <QFont>

namespace qm::app {

// The windows' text: DejaVu Sans at a size in pixels, so that text measures
// alike on every screen and in offscreen renderings.
QFont appFont(int pixelSize, QFont::Weight weight = QFont::Normal);

}  // namespace qm::app
