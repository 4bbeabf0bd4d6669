#pragma once

#include <string>

#include "agent/reporting/CacheApplicationControlBlockEvent.h"
#include "agent/reporting/CacheApplicationPinfoldedEvent.h"
#include "agent/reporting/CacheManager.h"
#include "agent/reporting/CacheNetworkPinfoldedEvent.h"
#include "agent/reporting/CachePermitEvent.h"
#include "agent/reporting/CacheStorageControlBlockEvent.h"
#include "agent/reporting/CacheStoragePinfoldedEvent.h"
#include "agent/reporting/SharedCacheValue.h"
#include "shared/foundation/QMValueSetCache.h"

namespace qm {

// Permitted events, one identity text each.
using PermitEventsCache = QMValueSetCache<std::string, CachePermitEvent>;
// Blocked or confined events, shared with every monitor that hits them.
template <class Value>
using BlockEventsCache = QMValueSetCache<std::string, SharedCacheValue<Value>>;

// The caches of the Endpoint Security monitors: for each of application
// control, storage control and execution, file and network pinfolding, one
// of permitted and one of blocked events. Monitors ask the permitted cache
// first and the blocked one next, and use the caches directly. A blocked
// event keeps its whole record for auditing, so blocked caches hold less.
class EventsCacheManager final : public CacheManager {
  public:
    EventsCacheManager();
    EventsCacheManager(const EventsCacheManager&) = delete;
    EventsCacheManager& operator=(const EventsCacheManager&) = delete;

    // Every cache, in field order.
    void clearAll() override;

    // What a product's clear empties. Pinfolding follows what application and
    // storage control decide, so a change of either empties its caches too;
    // the network caches are never emptied by a product.
    void clearApplicationControlCaches();
    void clearStorageControlCaches();
    void clearPinfoldingCaches();

    PermitEventsCache permittedApplicationEventsCache;
    BlockEventsCache<CacheApplicationControlBlockEvent> blockedApplicationEventsCache;
    PermitEventsCache permittedStorageEventsCache;
    BlockEventsCache<CacheStorageControlBlockEvent> blockedStorageEventsCache;
    PermitEventsCache permittedPinfoldedProcessEventsCache;
    BlockEventsCache<CacheApplicationPinfoldedEvent> pinfoldedProcessCache;
    PermitEventsCache permittedPinfoldedStorageEventsCache;
    BlockEventsCache<CacheStoragePinfoldedEvent> pinfoldedStorageCache;
    PermitEventsCache permittedPinfoldedNetworkEventsCache;
    BlockEventsCache<CacheNetworkPinfoldedEvent> pinfoldedNetworkCache;
};

}  // namespace qm
