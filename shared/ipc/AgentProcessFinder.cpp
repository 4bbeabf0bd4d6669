#include "shared/ipc/AgentProcessFinder.h"

#include "shared/base/LibProc.h"
#include "shared/ipc/AgentRecognition.h"
#include "shared/ipc/PeerIdentityResolver.h"

namespace qm {

std::optional<pid_t> SystemAgentProcessFinder::runningAgentPid() const {
    std::optional<pid_t> found;
    // A path's ending proves nothing: any user can name a program after the
    // agent. Only a root process running root's agent executable counts.
    for (const pid_t pid : LibProc::getAllPids())
        if (peerIsAgent(runningProcessIdentity(pid))) found = pid;
    return found;
}

}  // namespace qm
