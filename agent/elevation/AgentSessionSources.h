#pragma once

#include <memory>

#include "agent/core/SessionStorage.h"

namespace qm {

class KeychainManager;

// The running agent's session sources: what SessionStorage::Sources::current()
// gathers, with the product account's password read through `keychain`. The
// agent's start installs the session made from them with
// SessionStorage::setShared before any component reads it.
SessionStorage::Sources agentSessionSources(std::shared_ptr<KeychainManager> keychain);

}  // namespace qm
