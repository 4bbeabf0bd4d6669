#include "platform/ui/testing/QtTestApplication.h"

#include <QApplication>
#include <cstdlib>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/MainThreadBridge.h"
#include "platform/ui/WindowStyle.h"

namespace qm::test {

QApplication& testApplication() {
    static QApplication* application = [] {
        // ctest sets it; a test program run by hand gets the same.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "quillmark-tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        WindowStyle::apply(*made);
        // For the life of the process, like the application; held here so
        // that the leak checker sees both reachable.
        static MainThreadBridge* bridge = new MainThreadBridge;
        (void)bridge;
        return made;
    }();
    return *application;
}

void processEvents() {
    testApplication();
    for (int round = 0; round < 100; ++round) {
        QApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::AllEvents);
        if (drainMainQueue() == 0) break;
    }
}

bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    testApplication();
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    for (;;) {
        processEvents();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUp) return false;
        // Wakes as soon as a main block is queued; a condition that another
        // thread makes true without one is looked at every millisecond.
        runMainLoopUntil(done, std::min<std::chrono::milliseconds>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now),
                                   std::chrono::milliseconds(1)));
    }
}

}  // namespace qm::test
