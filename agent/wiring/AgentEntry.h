#pragma once

#include <functional>
#include <memory>

namespace qm {

class Application;

// The agent process's entry: system-extension mode first, then the log, the
// agent, its start queued on the main queue, then the main run loop for good. What it does to the
// process comes in here, so that tests run the entry without ending or
// blocking the test process.
struct AgentEntry {
    // Puts the process into system-extension mode, so that the system makes
    // the agent's content filter from then on; none leaves the process as it is.
    std::function<void()> startSystemExtensionMode;
    // Installs the process's logger.
    std::function<void()> openLog;
    // Application::create with the process's collaborators; throws when the
    // agent cannot start.
    std::function<std::shared_ptr<Application>()> makeApplication;
    // Runs the main run loop; in the program it never returns.
    std::function<void()> runMainLoop;
    // Calls `stop` off the main queue at the first SIGTERM or SIGINT, and
    // lets a second one end the process at once; none takes no signal.
    std::function<void(std::function<void()> stop)> watchStopSignals;
    // Ends the process once a signal's stop is done.
    std::function<void(int status)> exitProcess;

    // The program's: system-extension mode with the agent's content filter,
    // the agent's logger on "Quillmark-Agent.log", the session of the running
    // agent, the real run loop, the stop signals.
    static AgentEntry process();
};

// A stop signal's end of the agent: the agent's stop (its services, the
// policy store), then what the stop keeps for a peer that will not come: the
// message service and the feed with their sockets, every store still open.
void stopAgentOnSignal(Application& application);

// Returns the process's exit status: 0, also when the agent cannot start.
// The application made is kept in `application` for as long as the caller
// holds it.
int runAgent(const AgentEntry& entry, std::shared_ptr<Application>* application = nullptr);

}  // namespace qm
