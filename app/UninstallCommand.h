#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/Uninstaller.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/ipc/AgentProcessFinder.h"

namespace qm::app {

// What the "-uninstall" command uses besides the link to the agent.
struct UninstallCommandCollaborators {
    // The process's arguments, the program path first.
    std::vector<std::string> arguments;
    Uninstaller::Environment uninstaller;
    // None: the process table.
    std::shared_ptr<const AgentProcessFinder> agentProcessFinder;
    // The full removal of the agent's system extension; the process ends
    // when the installer reports it removed, or stays with its alert.
    std::function<void()> deactivateExtension;
    // Gives up the removal when it has not completed by the time the
    // uninstaller the agent started stops waiting for the agent: the
    // extension is asked to stay active and the failure is reported as a
    // failed removal is (`why` tells the person). None: nobody gives it up.
    std::function<void(const std::string& why)> withdrawDeactivation;
    // One line for the person at the terminal; none: standard output.
    std::function<void(const std::string&)> print;
    // Ends the process with the status; none: std::exit.
    std::function<void(int)> exit;
    // Where the command starts and where its outcome is handled.
    DispatchQueue mainQueue = DispatchQueue::main();
    // Where the conversation with the agent waits.
    DispatchQueue workQueue{"com.quillmark.app.uninstall"};
};

inline constexpr std::string_view uninstallOption = "-uninstall";

// Whether the command's messages reach `userName` as alerts: a person at a
// graphical login session who is not root sees them; a root process or one
// without a graphical session reads them printed.
bool uninstallMessagesAreAlerts(const std::string& userName, bool guiSessionPresent);

// The command's flow, once per process, given the link already connected:
// nothing unless the arguments hold "-uninstall". With an agent running it
// asks the agent to stop and prepare the removal, then removes the extension,
// and withdraws that removal when it has not completed within the
// uninstaller's wait, counted from the agent's start of the uninstaller;
// without an agent it removes the application bundle (as root only). Every
// end but a started removal of the extension exits the process.
void runUninstallCommand(std::shared_ptr<UninstallAgentLink> communication,
                         UninstallCommandCollaborators collaborators);

// What the command does when the extension's removal failed, which it asks
// for only once the agent has stopped for it: tells the agent, which would
// otherwise leave the device unenforced until its own bound ran out, and
// waits a few seconds at most for its answer, so that the process's end
// does not overtake the message; then loads the UI agent's job again where
// the uninstall had unloaded it, rather than leave the session without its
// UI agent until the next login.
std::function<void()> recoverFromFailedRemoval(std::shared_ptr<UninstallAgentLink> communication,
                                               Uninstaller::Environment environment);

}  // namespace qm::app
