/*
 * Each call returns a new QFont by value, so callers may alter theirs freely.
 */
#include "app/widgets/AppFonts.h"

namespace qm::app {

QFont appFont(int pixelSize, QFont::Weight weight) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

}  // namespace qm::app
