#pragma once

#include <memory>

namespace qm {

// Makes Qt's event loop the main run loop: while the bridge lives, every
// block queued on the main queue (and every main-run-loop timer that fires)
// wakes Qt's loop, which drains the main queue on the GUI thread. The GUI
// thread is the process's first thread, so isMainThread(), the main queue and
// Qt's widgets are one thread. Made on the main thread after the
// QApplication, destroyed before it. Blocks queued before it are run once the
// loop turns.
class MainThreadBridge {
  public:
    MainThreadBridge();
    ~MainThreadBridge();
    MainThreadBridge(const MainThreadBridge&) = delete;
    MainThreadBridge& operator=(const MainThreadBridge&) = delete;

  private:
    struct Receiver;
    std::unique_ptr<Receiver> receiver_;
};

}  // namespace qm
