#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/ipc/PeerIdentityResolver.h"

namespace qm {

// What a companion's link to the agent asks of the system: the kernel's
// record of a call-back's peer, the agent as every companion recognises it,
// the process list and the process's clock. Tests put their own in.
struct AgentLinkCollaborators {
    // The agent's message service.
    static constexpr const char* defaultAgentServiceName = "com.quillmark.app.agent.xpc";

    // Who is at the other end of a call-back connection.
    std::shared_ptr<const PeerIdentityResolver> identityResolver;
    // Whether that peer is the installed agent.
    std::function<bool(const PeerIdentity&)> isAgent;
    // The pids of the running agent processes, in the system's order.
    std::function<std::vector<pid_t>()> runningAgentPids;
    // The pause of the interruption's polling.
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::string agentServiceName = defaultAgentServiceName;

    static AgentLinkCollaborators system();
};

}  // namespace qm
