#include "platform/ui/testing/QtTestApplication.h"

#include <stdlib.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/MainThreadBridge.h"
#include "platform/ui/WindowStyle.h"

// The leak checker of a sanitized build reads this: the font library keeps a
// few blocks of its own for the life of the process, which are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace qm::test {

// Outside the function so that the bridge stays reachable to the leak
// checker: it is made once and kept for the life of the process.
MainThreadBridge* testMainThreadBridge = nullptr;

namespace {

// The runtime folder the toolkit is given when the program was started
// without one (by hand, or a benchmark): without it the toolkit warns and
// makes "runtime-<user>" in the temporary folder, which stays there. This
// one is the program's own and goes when the program ends.
class OwnRuntimeFolder {
  public:
    OwnRuntimeFolder() {
        const char* given = std::getenv("XDG_RUNTIME_DIR");
        if (given != nullptr && *given != '\0') return;
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                              "/quillmark-runtime-XXXXXX";
        // Made only its owner's, as the toolkit asks of a runtime folder.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~OwnRuntimeFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    OwnRuntimeFolder(const OwnRuntimeFolder&) = delete;
    OwnRuntimeFolder& operator=(const OwnRuntimeFolder&) = delete;

  private:
    std::string path_;
};

}  // namespace

void giveOwnRuntimeFolder() {
    static OwnRuntimeFolder runtimeFolder;
}

QApplication& testApplication() {
    giveOwnRuntimeFolder();
    static QApplication* application = [] {
        // A program's own test helper (the main application's offscreen
        // screen) may have made the process's application already; a second
        // one would take over the first one's globals, which then leak.
        if (auto* made = qobject_cast<QApplication*>(QCoreApplication::instance())) {
            testMainThreadBridge = new MainThreadBridge;
            return made;
        }
        // ctest sets it; a test program run by hand gets the same.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "quillmark-tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        WindowStyle::apply(*made);
        testMainThreadBridge = new MainThreadBridge;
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
