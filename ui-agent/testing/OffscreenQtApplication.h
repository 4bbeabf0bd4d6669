#pragma once

#include <QApplication>
#include <QByteArray>
#include <QtGlobal>

namespace qm::uiagent::windowtest {

// The one Qt application of a test program, made on first use on the main
// thread and kept for the program's life (Qt allows one per process). The
// windows draw offscreen: ctest sets the platform, and a test program run by
// hand gets the same unless told otherwise.
inline QApplication& offscreenQtApplication() {
    static QApplication* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "qm_uiagent_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *application;
}

}  // namespace qm::uiagent::windowtest
