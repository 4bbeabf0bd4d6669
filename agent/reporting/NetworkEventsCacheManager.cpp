/*
 * Sets up two separately labelled and bounded network event caches and clears them one after the
 * other, so one can be empty while the other still holds entries.
 */
#include "agent/reporting/NetworkEventsCacheManager.h"

namespace qm {

NetworkEventsCacheManager::NetworkEventsCacheManager()
    : permittedPinfoldedNetworkEventsCache("com.quillmark.agent.cache.permit-pinfolding-network-queue",
                                           100'000'000),
      pinfoldedNetworkCache("com.quillmark.agent.cache.pinfolded-network-queue", 50'000'000) {}

void NetworkEventsCacheManager::clearAll() {
    permittedPinfoldedNetworkEventsCache.removeAll();
    pinfoldedNetworkCache.removeAll();
}

}  // namespace qm
