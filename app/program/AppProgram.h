#pragma once

#include <functional>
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

    // What a program built on this entry may change before the launch, and
    // learn once the delegate is made (on the main thread, before the launch
    // steps): test drivers that act as a user of the installed program.
    struct Seams {
        std::function<void(AppDelegateCollaborators&)> adjust;
        std::function<void(const std::shared_ptr<AppDelegate>&)> made;
    };

    // The entry: log, delegate, launch, the loop until SIGTERM or the
    // delegate ends it; then the process ends with the status.
    [[noreturn]] static void run(int argc, char** argv, const Seams& seams = {});
};

}  // namespace qm::app
