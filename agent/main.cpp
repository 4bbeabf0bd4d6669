// The agent program: everything it does starts in runAgent. It takes no
// arguments; "--help" and "--version" are answered before anything runs.
#include <iostream>

#include "agent/wiring/AgentCommandLine.h"
#include "agent/wiring/AgentEntry.h"

int main(int argc, char** argv) {
    if (const auto status = qm::AgentCommandLine::handle(argc, argv, std::cout, std::cerr)) return *status;
    return qm::runAgent(qm::AgentEntry::process());
}
