// qm-app-icons FOLDER
//
// Draws the product's two images into FOLDER: the application's status item,
// "StatusBar-icon-black.png" (black on transparent, drawn at twice its 20 x 20
// so it stays sharp on dense screens), and "AppIcon.png", the icon of both the
// application and the UI agent, drawn larger than any window shows it so it
// is only ever scaled down.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <iostream>

#include "shared/ui/QMWindowHelpers.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm-app-icons FOLDER\n";
        return 2;
    }
    QGuiApplication application(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);

    const QImage status = qm::image("Q", 40, Qt::black);
    QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        tile.addRoundedRect(QRectF(8, 8, 240, 240), 52, 52);
        painter.fillPath(tile, QColor(0x1f, 0x4e, 0x8c));
        painter.drawImage(QRectF(48, 40, 160, 160), qm::image("Q", 160, Qt::white));
    }
    if (!status.save(folder + "/StatusBar-icon-black.png", "PNG") ||
        !icon.save(folder + "/AppIcon.png", "PNG")) {
        std::cerr << "qm-app-icons: cannot write into " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
