#include "shared/ipc/AgentLinkCollaborators.h"

#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LibProc.h"
#include "shared/ipc/AgentRecognition.h"

namespace qm {

AgentLinkCollaborators AgentLinkCollaborators::system() {
    AgentLinkCollaborators collaborators;
    collaborators.identityResolver = std::make_shared<ProcessPeerIdentityResolver>();
    collaborators.isAgent = [](const PeerIdentity& identity) { return peerIsAgent(identity); };
    // Under a system root only that root's agent is looked for; on the
    // machine itself the prefix is "/" and every path matches.
    collaborators.runningAgentPids = [] {
        return LibProc::getPids(systemPath("/"), std::string(installed::agentIdentifier));
    };
    collaborators.sleep = [](std::chrono::nanoseconds duration) {
        DispatchSemaphore().wait(DispatchTime::now() + duration);
    };
    return collaborators;
}

}  // namespace qm
