#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QStyleFactory>

#include "platform/dispatch/RunLoop.h"

namespace qm::test {

// The one application object of a widget test program: offscreen, Fusion,
// DejaVu Sans, made on first use on the main thread.
inline QApplication& offscreenApplication() {
    static QApplication* application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "qm_widget_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
        return made;
    }();
    return *application;
}

// Runs the main queue and Qt's events until both are quiet: the models' blocks
// and the views' updates queue each other.
inline void settleWidgets() {
    for (int round = 0; round < 20; ++round) {
        const std::size_t ran = drainMainQueue();
        QCoreApplication::processEvents();
        if (ran == 0 && drainMainQueue() == 0) {
            QCoreApplication::processEvents();
            if (drainMainQueue() == 0) return;
        }
    }
}

}  // namespace qm::test
