#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QIcon>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/WindowStyle.h"
#include "platform/ui/testing/QtTestApplication.h"

namespace qm::test {

// The one application object of a widget test program: offscreen on a
// 1920x1080 screen (the platform's own 800x600 is smaller than the main
// application's windows, which would then hang off it), the program's look
// (WindowStyle: Fusion, its palette, DejaVu Sans), and the program's icon where the test program names it
// (QM_APP_ICON), as the program takes it from its bundle; made on first use on the main thread.
inline QApplication& offscreenApplication() {
    static QApplication* application = [] {
        const QString config = QDir::temp().filePath(
            QStringLiteral("qm-offscreen-screen-%1.json").arg(QCoreApplication::applicationPid()));
        QFile file(config);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                       R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            file.close();
            qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
        } else {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        giveOwnRuntimeFolder();
        static int argc = 1;
        static char name[] = "qm_widget_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        QFile::remove(config);  // read while the platform was made
        // The program's own look: its style, palette and font.
        qm::WindowStyle::apply(*made);
#ifdef QM_APP_ICON
        QApplication::setWindowIcon(QIcon(QString::fromUtf8(QM_APP_ICON)));
#endif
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
