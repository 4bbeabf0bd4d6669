// The agent program: everything it does starts in runAgent.

#include "agent/core/AgentEntry.h"

int main() {
    return qm::runAgent(qm::AgentEntry::process());
}
