#pragma once

#include <string_view>

#include "shared/ipc/PeerIdentityResolver.h"

namespace qm {

// Whether a path, as the system names it, is an executable of the agent: a
// file under the system extensions folder named after the agent's identifier.
bool isAgentExecutablePath(std::string_view path);

// How every companion recognises the agent at the other end of a link: the
// process runs as root an agent executable that root alone can change (the
// file and every folder above it). A bundle identifier is never enough: any
// user can write an Info.plist that names the agent.
bool peerIsAgent(const PeerIdentity& identity);

}  // namespace qm
