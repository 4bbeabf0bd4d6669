#include "agent/network-control/NetworkControlManager.h"

namespace qm {

namespace {
constinit ProcessWide<NetworkControlManager> sharedManager([] {
    return std::make_shared<NetworkControlManager>();
});
}  // namespace

std::shared_ptr<NetworkControlManager> NetworkControlManager::shared() {
    return sharedManager.get();
}

ScopedNetworkControlManager::ScopedNetworkControlManager(std::shared_ptr<NetworkControlManager> manager)
    : ProcessWide<NetworkControlManager>::Scoped(sharedManager, std::move(manager)) {}

}  // namespace qm
