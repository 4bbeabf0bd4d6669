/*
 * Sets up the ten event caches with their queue names and cost limits, and empties them in groups.
 * Monitors read and fill the caches directly, so this code only decides how much each may hold and
 * which are dropped together. The clears for application and storage control both end in the
 * pinfolding clear, which leaves the network pair alone.
 */
#include "agent/reporting/EventsCacheManager.h"

namespace qm {

namespace {

// Each limit bounds one cache, not their sum: five blocked caches at 50 million, three permitted
// at 100 and two at 200 allow a total cost of 950 million.
constexpr int64_t kBlockedCostLimit = 50'000'000;
constexpr int64_t kPermittedCostLimit = 100'000'000;
// File accesses come far more often than launches.
constexpr int64_t kPermittedFileCostLimit = 200'000'000;

}  // namespace

EventsCacheManager::EventsCacheManager()
    : permittedApplicationEventsCache("com.quillmark.agent.cache.permit-application-queue",
                                      kPermittedCostLimit),
      blockedApplicationEventsCache("com.quillmark.agent.cache.blocked-application-queue", kBlockedCostLimit),
      permittedStorageEventsCache("com.quillmark.agent.cache.permit-storage-queue", kPermittedFileCostLimit),
      blockedStorageEventsCache("com.quillmark.agent.cache.blocked-storage-queue", kBlockedCostLimit),
      permittedPinfoldedProcessEventsCache("com.quillmark.agent.cache.permit-pinfolding-process-queue",
                                           kPermittedCostLimit),
      pinfoldedProcessCache("com.quillmark.agent.cache.pinfolded-process-queue", kBlockedCostLimit),
      permittedPinfoldedStorageEventsCache("com.quillmark.agent.cache.permit-pinfolding-file-queue",
                                           kPermittedFileCostLimit),
      pinfoldedStorageCache("com.quillmark.agent.cache.pinfolded-file-queue", kBlockedCostLimit),
      permittedPinfoldedNetworkEventsCache("com.quillmark.agent.cache.permit-pinfolding-network-queue",
                                           kPermittedCostLimit),
      pinfoldedNetworkCache("com.quillmark.agent.cache.pinfolded-network-queue", kBlockedCostLimit) {}

// The caches are emptied one after another with no lock around the whole, so a lookup made
// meanwhile can still be answered by one further down. A cache added to the class has to be added
// here by hand.
void EventsCacheManager::clearAll() {
    permittedApplicationEventsCache.removeAll();
    blockedApplicationEventsCache.removeAll();
    permittedStorageEventsCache.removeAll();
    blockedStorageEventsCache.removeAll();
    permittedPinfoldedProcessEventsCache.removeAll();
    pinfoldedProcessCache.removeAll();
    permittedPinfoldedStorageEventsCache.removeAll();
    pinfoldedStorageCache.removeAll();
    permittedPinfoldedNetworkEventsCache.removeAll();
    pinfoldedNetworkCache.removeAll();
}

// Empties six caches; the storage control and network pairs keep their entries.
void EventsCacheManager::clearApplicationControlCaches() {
    permittedApplicationEventsCache.removeAll();
    blockedApplicationEventsCache.removeAll();
    clearPinfoldingCaches();
}

void EventsCacheManager::clearStorageControlCaches() {
    permittedStorageEventsCache.removeAll();
    blockedStorageEventsCache.removeAll();
    clearPinfoldingCaches();
}

// Also the last step of both product clears, so a cache added here is dropped by those too.
void EventsCacheManager::clearPinfoldingCaches() {
    permittedPinfoldedProcessEventsCache.removeAll();
    pinfoldedProcessCache.removeAll();
    permittedPinfoldedStorageEventsCache.removeAll();
    pinfoldedStorageCache.removeAll();
}

}  // namespace qm
