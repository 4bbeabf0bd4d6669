/*
 * Builds cache values for execution decisions and defines the equality and hash they are looked up
 * by. Stored entries and probes share hashOf and are compared on the same four fields, so a lookup
 * can work from string views without building an entry. The access type, the process event and the
 * reporting settings stay outside identity, so a lookup value can equal an entry that holds a
 * different decision.
 */
#include "agent/reporting/CacheApplicationControlBlockEvent.h"

#include "agent/reporting/EventMemorySizes.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

// Leaves fileIdentity_ empty, so this value equals only entries that were stored with an empty
// identity too.
CacheApplicationControlBlockEvent::CacheApplicationControlBlockEvent(QMHashBox hash, std::string username,
                                                                     std::string processPath, Date now)
    : CacheBlockEvent(now, QMESAccessType::allow),
      processPath_(std::move(processPath)),
      username_(std::move(username)),
      cachedHash_(std::move(hash)),
      processInfo_(std::nullopt),
      policyMonitorOnlyMode_(QMMonitorOnly::inherit),
      reportUnifiedAudit_(false) {}

// Members are initialised in the order the class declares them. processInfo_ moves from
// processEvent, so it has to stay declared after the path, username and hash that are read from
// it.
CacheApplicationControlBlockEvent::CacheApplicationControlBlockEvent(
    Date eventDate, QMProcessEvent processEvent, QMESAccessType accessType,
    QMMonitorOnly policyMonitorOnlyMode, bool reportUnifiedAudit, std::string fileIdentity)
    : CacheBlockEvent(eventDate, accessType),
      processPath_(processEvent.path()),
      username_(processEvent.username()),
      cachedHash_(cacheHashOf(processEvent.executableHashInfo())),
      fileIdentity_(std::move(fileIdentity)),
      processInfo_(std::move(processEvent)),
      policyMonitorOnlyMode_(policyMonitorOnlyMode),
      reportUnifiedAudit_(reportUnifiedAudit) {}

bool CacheApplicationControlBlockEvent::operator==(const CacheApplicationControlBlockEvent& other) const {
    return processPath_ == other.processPath_ && cachedHash_.container() == other.cachedHash_.container() &&
           username_ == other.username_ && fileIdentity_ == other.fileIdentity_;
}

std::size_t CacheApplicationControlBlockEvent::hashOf(const Probe& probe) {
    QMHasher hasher;
    if (probe.processPathHash) {
        // For the same path this has to give the same result as the other branch, because
        // hashValue() passes no ready hash; otherwise such a probe would miss its entry.
        hasher.addHash(*probe.processPathHash);
    } else {
        hasher.add(probe.processPath);
    }
    hasher.add(probe.hashText).add(probe.username);
    // An empty identity adds nothing to the hash, but matches() still compares it, so entries with
    // and without one stay distinct.
    if (!probe.fileIdentity.empty()) hasher.add(probe.fileIdentity);
    return hasher.value();
}

bool CacheApplicationControlBlockEvent::matches(const Probe& probe) const {
    return processPath_ == probe.processPath && cachedHash_.container() == probe.hashText &&
           username_ == probe.username && fileIdentity_ == probe.fileIdentity;
}

std::size_t CacheApplicationControlBlockEvent::hashValue() const {
    // Filled by position: the first three fields are all string views, so reordering them in Probe
    // would still compile and mix them up here.
    return hashOf(Probe{processPath_, username_, cachedHash_.container(), std::nullopt, fileIdentity_});
}

int64_t CacheApplicationControlBlockEvent::valueInMemorySize() const {
    return 8 + characterLength(processPath_) + characterLength(username_) +
           characterLength(cachedHash_.container()) + characterLength(fileIdentity_) +
           qm::valueInMemorySize(processInfo());
}

std::string CacheApplicationControlBlockEvent::description() const {
    return "Application Control Cache Block Event(processPath: " + processPath_ + ", username: " + username_ +
           ", process hash: " + std::string(cachedHash_.container()) +
           ", authorization result: " + std::string(name(accessType())) + ")";
}

}  // namespace qm
