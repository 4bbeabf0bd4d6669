#pragma once

#include "agent/reporting/CacheManager.h"
#include "agent/reporting/EventsCacheManager.h"

namespace qm {

// The network confinement monitor's own pair of caches, keyed by the path of
// the connecting process. Apart from the pair of the Endpoint Security
// monitors' manager, though labelled and bounded alike.
class NetworkEventsCacheManager final : public CacheManager {
  public:
    NetworkEventsCacheManager();
    NetworkEventsCacheManager(const NetworkEventsCacheManager&) = delete;
    NetworkEventsCacheManager& operator=(const NetworkEventsCacheManager&) = delete;

    void clearAll() override;

    PermitEventsCache permittedPinfoldedNetworkEventsCache;
    BlockEventsCache<CacheNetworkPinfoldedEvent> pinfoldedNetworkCache;
};

}  // namespace qm
