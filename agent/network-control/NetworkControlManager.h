#pragma once

#include <atomic>
#include <memory>

#include "agent/reporting/NetworkEventsCacheManager.h"
#include "platform/root/ProcessWide.h"

namespace qm {

// The network content filter's owner. Until the filter is built it holds
// only what the rest of the agent switches and clears: the network
// pinfolding switch and the network event caches.
class NetworkControlManager {
  public:
    NetworkControlManager() = default;
    NetworkControlManager(const NetworkControlManager&) = delete;
    NetworkControlManager& operator=(const NetworkControlManager&) = delete;

    // The process-wide manager.
    static std::shared_ptr<NetworkControlManager> shared();

    // The pinfolding product's switch for network flows.
    std::atomic<bool> isNetworkPinfoldingEnabled{false};
    NetworkEventsCacheManager& networkEventsCacheManager() { return networkEventsCacheManager_; }

  private:
    NetworkEventsCacheManager networkEventsCacheManager_;
};

// Test seam: installs a manager for the lifetime of the object.
class ScopedNetworkControlManager : public ProcessWide<NetworkControlManager>::Scoped {
  public:
    explicit ScopedNetworkControlManager(std::shared_ptr<NetworkControlManager> manager);
};

}  // namespace qm
