// The agent program: everything it does starts in runAgent. It takes no
// arguments; "--help" and "--version" are answered before anything runs.
#include <sys/stat.h>

#include <iostream>

#include "agent/wiring/AgentCommandLine.h"
#include "agent/wiring/AgentEntry.h"

int main(int argc, char** argv) {
    // Started by the system, the program takes the umask a service manager
    // gives its jobs, not whatever its starter had: the folders it makes
    // must not be writable by other users.
    ::umask(022);
    if (const auto status = qm::AgentCommandLine::handle(argc, argv, std::cout, std::cerr)) return *status;
    return qm::runAgent(qm::AgentEntry::process());
}
