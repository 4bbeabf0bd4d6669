/*
 * Decides from a peer's user, executable path and file protection whether it is the agent; the
 * bundle identifier is not consulted.
 */
#include "shared/ipc/AgentRecognition.h"

#include "shared/base/InstalledPaths.h"

namespace qm {

bool isAgentExecutablePath(std::string_view path) {
    const auto folder = installed::systemExtensionsFolder;
    const auto name = installed::agentIdentifier;
    // Room for folder, slash and name keeps the indexes below in range and the name clear of the
    // folder.
    if (!path.starts_with(folder) || path.size() < folder.size() + name.size() + 1) return false;
    if (path[folder.size()] != '/' || !path.ends_with(name)) return false;
    return path[path.size() - name.size() - 1] == '/';
}

bool peerIsAgent(const PeerIdentity& identity) {
    return identity.uid == 0 && identity.executablePath && isAgentExecutablePath(*identity.executablePath) &&
           identity.executableIsRootOnly;
}

}  // namespace qm
