/*
 * Holds a cached decision about one process launched by another. Identity is made of both paths,
 * both hash texts and the username of the launched process. The decision and the stored launching
 * event are left out of it, so a value built from plain strings and hashes can equal one built
 * from real events.
 */
#include "agent/reporting/CacheApplicationPinfoldedEvent.h"

#include "agent/reporting/EventMemorySizes.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

// The launching process comes first among the hashes but second among the paths. Both hashes share
// a type, as do the three strings, so swapped arguments compile and give a different identity.
CacheApplicationPinfoldedEvent::CacheApplicationPinfoldedEvent(QMHashBox launchingProcessHash,
                                                               QMHashBox processHash, std::string username,
                                                               std::string processPath,
                                                               std::string launchingProcessPath, Date now)
    : CacheBlockEvent(now, QMESAccessType::allow),
      username_(std::move(username)),
      launchingProcessPath_(std::move(launchingProcessPath)),
      launchingProcessInfo_(std::nullopt),
      launchingProcessHash_(std::move(launchingProcessHash)),
      processPath_(std::move(processPath)),
      processHash_(std::move(processHash)),
      policyMonitorOnlyMode_(QMMonitorOnly::inherit),
      reportUnifiedAudit_(false) {}

// Only the launching event is kept, hence taken by value; the launched process contributes just
// its path, hash and username.
CacheApplicationPinfoldedEvent::CacheApplicationPinfoldedEvent(
    Date eventDate, QMProcessEvent launchingProcessEvent, const QMProcessEvent& processEvent,
    QMESAccessType accessType, QMMonitorOnly policyMonitorOnlyMode, bool reportUnifiedAudit)
    : CacheBlockEvent(eventDate, accessType),
      username_(processEvent.username()),
      launchingProcessPath_(launchingProcessEvent.path()),
      launchingProcessInfo_(std::nullopt),
      launchingProcessHash_(cacheHashOf(launchingProcessEvent.executableHashInfo())),
      processPath_(processEvent.path()),
      processHash_(cacheHashOf(processEvent.executableHashInfo())),
      policyMonitorOnlyMode_(policyMonitorOnlyMode),
      reportUnifiedAudit_(reportUnifiedAudit) {
    // Moved here, once the initialisers have read the path and hash from the event. Moving it in
    // the list could leave launchingProcessHash_ computed from an event already moved away.
    launchingProcessInfo_ = std::move(launchingProcessEvent);
    // Relaxed order makes the flag atomic but orders no other memory, so the flag alone does not
    // publish the event stored just before it.
    hasLaunchingProcessInfo_.store(true, std::memory_order_relaxed);
}

// Roles matter: A launching B does not equal B launching A, because each path and hash is compared
// with its counterpart in the same role.
bool CacheApplicationPinfoldedEvent::operator==(const CacheApplicationPinfoldedEvent& other) const {
    return processPath_ == other.processPath_ && launchingProcessPath_ == other.launchingProcessPath_ &&
           processHash_.container() == other.processHash_.container() &&
           launchingProcessHash_.container() == other.launchingProcessHash_.container() &&
           username_ == other.username_;
}

// Covers the same five fields as operator==, as equal values must hash alike. A field added here
// but not there would let equal entries land in different buckets.
std::size_t CacheApplicationPinfoldedEvent::hashValue() const {
    return QMHasher()
        .add(processPath_)
        .add(launchingProcessPath_)
        .add(processHash_.container())
        .add(launchingProcessHash_.container())
        .add(username_)
        .value();
}

// The launching event is measured through a const reference inside the callback, so the callback
// makes no copy of it.
int64_t CacheApplicationPinfoldedEvent::valueInMemorySize() const {
    return 8 + characterLength(processPath_) + characterLength(username_) +
           characterLength(processHash_.container()) + characterLength(launchingProcessPath_) +
           characterLength(launchingProcessHash_.container()) +
           readLaunchingProcessInfo(
               [](const std::optional<QMProcessEvent>& stored) { return qm::valueInMemorySize(stored); });
}

// The launching process is described from its stored event rather than from launchingProcessPath_,
// while the launched one is shown by its path.
std::string CacheApplicationPinfoldedEvent::description() const {
    return "Application Cache Pinfolded Event(launching process: " + describeEvent(launchingProcessInfo()) +
           ", process: " + processPath_ + ", username: " + username_ +
           ", authorization result: " + std::string(name(accessType())) + ")";
}

}  // namespace qm
