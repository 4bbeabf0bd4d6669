#include "platform/ui/IconArea.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>

namespace qm {

QLabel* applicationIconArea(int side, QWidget* parent) {
    auto* area = new QLabel(parent);
    area->setObjectName(kIconAreaName);
    area->setFixedSize(side, side);
    area->setScaledContents(true);
    // An icon smaller than the area is enlarged smoothly, not by repeating
    // its pixels.
    const QPixmap icon = QApplication::windowIcon().pixmap(side, side);
    if (!icon.isNull())
        area->setPixmap(icon.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    return area;
}

}  // namespace qm
