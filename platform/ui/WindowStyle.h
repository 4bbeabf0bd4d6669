#pragma once

#include <QFont>

class QApplication;

namespace qm {

// One look for every window of the product, whatever the desktop: the Fusion
// style, DejaVu Sans and a fixed light palette, so that a window renders the
// same on every machine and in every test. Sizes are in pixels: a point of
// the windows' design is one device-independent pixel.
class WindowStyle {
  public:
    WindowStyle() = delete;

    static constexpr const char* fontFamily = "DejaVu Sans";
    static constexpr int defaultPixelSize = 13;

    // Style, palette and default font of the application.
    static void apply(QApplication& application);
    static QFont font(int pixelSize = defaultPixelSize, QFont::Weight weight = QFont::Normal);
};

}  // namespace qm
