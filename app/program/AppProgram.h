#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"

namespace qm::app {

// The main application's program as its entry wires it: the delegate with
// the system's collaborators, the status menu, the windows and the session
// watch of this machine.
class AppProgram {
  public:
    AppProgram() = delete;

    // The bundle the executable runs from: three folders up from
    // "Contents/MacOS/Quillmark".
    static std::string bundlePathOf(const std::string& executablePath);
    // The running program's executable as the kernel names it.
    static std::string currentExecutablePath();

    // Everything but the terminate step, which belongs to the event loop.
    static AppDelegateCollaborators systemCollaborators(std::vector<std::string> arguments,
                                                        const std::string& bundlePath);

    // The entry: log, delegate, launch, the loop until SIGTERM or the
    // delegate ends it; then the process ends with the status.
    [[noreturn]] static void run(int argc, char** argv);
};

}  // namespace qm::app
