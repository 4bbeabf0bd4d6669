/*
 * Builds the agent's session sources: the current ones, with just the user-data loader replaced by
 * a lookup in the given keychain, which the loader keeps alive.
 */
#include "agent/elevation/AgentSessionSources.h"

#include <utility>

#include "shared/elevation/KeychainManager.h"

namespace qm {

SessionStorage::Sources agentSessionSources(std::shared_ptr<KeychainManager> keychain) {
    SessionStorage::Sources sources = SessionStorage::Sources::current();
    sources.loadUserData = [keychain = std::move(keychain)](const std::string& account) {
        return keychain->loadUserData(account);
    };
    return sources;
}

}  // namespace qm
