/*
 * Remembers the confinement decision on a network connection and lets a later connection find it.
 * The stored value takes its identity from the event, and a lookup value gets the same fields
 * directly. Equality and hashing use just those fields, while size and description also read the
 * event currently stored.
 */
#include "agent/reporting/CacheNetworkPinfoldedEvent.h"

#include "agent/reporting/EventMemorySizes.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

// The first three parameters are all strings, so a swapped pair compiles and simply fails to
// match. The names in the initializers, not the positions, fix which field each one fills.
CacheNetworkPinfoldedEvent::CacheNetworkPinfoldedEvent(std::string username, std::string networkPath,
                                                       std::string processPath, QMHashBox processHash,
                                                       NETrafficDirection connectionDirection, Date now)
    : CacheBlockEvent(now, QMESAccessType::allow),
      pinfoldingResult_(NetworkPinfoldingResult::noPolicy),
      username_(std::move(username)),
      processPath_(std::move(processPath)),
      processHash_(std::move(processHash)),
      networkPath_(std::move(networkPath)),
      connectionDirection_(connectionDirection),
      networkConnectionEvent_(std::nullopt),
      policyMonitorOnlyMode_(QMMonitorOnly::inherit),
      reportUnifiedAudit_(false) {}

CacheNetworkPinfoldedEvent::CacheNetworkPinfoldedEvent(
    Date eventDate, QMNetworkConnectionEvent connectionEvent, NETrafficDirection connectionDirection,
    NetworkPinfoldingResult pinfoldingResult, QMMonitorOnly policyMonitorOnlyMode, bool reportUnifiedAudit)
    : CacheBlockEvent(eventDate, pinfoldingResult == NetworkPinfoldingResult::allowed
                                     ? QMESAccessType::allow
                                     : QMESAccessType::block),
      pinfoldingResult_(pinfoldingResult),
      username_(connectionEvent.username()),
      processPath_(connectionEvent.processPath()),
      processHash_(cacheHashOf(connectionEvent.executableHashInfo())),
      networkPath_(connectionEvent.path()),
      connectionDirection_(connectionDirection),
      networkConnectionEvent_(std::nullopt),
      policyMonitorOnlyMode_(policyMonitorOnlyMode),
      reportUnifiedAudit_(reportUnifiedAudit) {
    // The initializers above read their fields from `connectionEvent`, so it is moved only here,
    // once they have all run. Moving it in the list would make correctness depend on the order in
    // which the members are declared.
    networkConnectionEvent_ = std::move(connectionEvent);
}

bool CacheNetworkPinfoldedEvent::operator==(const CacheNetworkPinfoldedEvent& other) const {
    // Hashes are compared by text, so the kind of hash plays no part.
    return connectionDirection_ == other.connectionDirection_ && processPath_ == other.processPath_ &&
           processHash_.container() == other.processHash_.container() && networkPath_ == other.networkPath_ &&
           username_ == other.username_;
}

// Has to cover no field that equality ignores, or equal values could hash differently and a lookup
// would miss.
std::size_t CacheNetworkPinfoldedEvent::hashValue() const {
    return QMHasher()
        .add(processPath_)
        .add(processHash_.container())
        .add(networkPath_)
        .add(static_cast<int>(connectionDirection_))
        .add(username_)
        .value();
}

// The size follows the stored event, so replacing that event can change it. The `qm::` prefix is
// needed because this method's name hides the free function.
int64_t CacheNetworkPinfoldedEvent::valueInMemorySize() const {
    return 8 + characterLength(processPath_) + characterLength(networkPath_) +
           characterLength(processHash_.container()) + characterLength(username_) +
           qm::valueInMemorySize(networkConnectionEvent());
}

std::string CacheNetworkPinfoldedEvent::description() const {
    return "Network Cache Pinfolded Event(networkPath: " + networkPath_ + ", processPath: " + processPath_ +
           ", username: " + username_ + ", connection: " + describeEvent(networkConnectionEvent()) + ")";
}

}  // namespace qm
