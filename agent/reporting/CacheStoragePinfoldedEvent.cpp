/*
 * Holds a decision on a confined process's file access, for lookup by file path, process path,
 * process hash, user and permission. A lookup value is given these parts directly, while a stored
 * value takes the process parts from a process event and then keeps that event. Equality and hash
 * leave the event and the decision out, so both kinds of value can match.
 */
#include "agent/reporting/CacheStoragePinfoldedEvent.h"

#include "agent/reporting/EventMemorySizes.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

CacheStoragePinfoldedEvent::CacheStoragePinfoldedEvent(QMPinfoldingFilePermission filesystemEvent,
                                                       std::string filePath, std::string processPath,
                                                       QMHashBox processHash, std::string username, Date now)
    : CacheBlockEvent(now, QMESAccessType::allow),
      filePath_(std::move(filePath)),
      processPath_(std::move(processPath)),
      processHash_(std::move(processHash)),
      processInfo_(std::nullopt),
      username_(std::move(username)),
      filesystemEvent_(filesystemEvent),
      policyMonitorOnlyMode_(QMMonitorOnly::inherit),
      reportUnifiedAudit_(false) {}

// The hash goes through cacheHashOf, and a lookup value must be given a hash with the same
// container() to match this one.
CacheStoragePinfoldedEvent::CacheStoragePinfoldedEvent(Date eventDate,
                                                       QMPinfoldingFilePermission filesystemEvent,
                                                       std::string filePath, QMProcessEvent processEvent,
                                                       QMESAccessType accessType,
                                                       QMMonitorOnly policyMonitorOnlyMode,
                                                       bool reportUnifiedAudit)
    : CacheBlockEvent(eventDate, accessType),
      filePath_(std::move(filePath)),
      processPath_(processEvent.path()),
      processHash_(cacheHashOf(processEvent.executableHashInfo())),
      processInfo_(std::nullopt),
      username_(processEvent.username()),
      filesystemEvent_(filesystemEvent),
      policyMonitorOnlyMode_(policyMonitorOnlyMode),
      reportUnifiedAudit_(reportUnifiedAudit) {
    // Done in the body, after all members are initialized, because the path, hash and user are
    // read from `processEvent` before this moves it away.
    setProcessInfo(std::move(processEvent));
}

// Hashes are compared by their container() alone, as hashValue and the cost also use them.
bool CacheStoragePinfoldedEvent::operator==(const CacheStoragePinfoldedEvent& other) const {
    return filesystemEvent_ == other.filesystemEvent_ && filePath_ == other.filePath_ &&
           processPath_ == other.processPath_ && processHash_.container() == other.processHash_.container() &&
           username_ == other.username_;
}

// Uses the same five parts as operator==; a part added here but not there would let equal values
// hash differently.
std::size_t CacheStoragePinfoldedEvent::hashValue() const {
    return QMHasher()
        .add(filePath_)
        .add(processPath_)
        .add(processHash_.container())
        .add(username_)
        .add(rawValue(filesystemEvent_))
        .value();
}

// Counts the process event held at the time of the call, so setting another one can change the
// result.
int64_t CacheStoragePinfoldedEvent::valueInMemorySize() const {
    return 8 + characterLength(filePath_) + characterLength(processPath_) + characterLength(username_) +
           characterLength(processHash_.container()) + qm::valueInMemorySize(processInfo());
}

// The process is described from the process event, which a lookup value starts without.
std::string CacheStoragePinfoldedEvent::description() const {
    return "Storage Cache Pinfolded Event(process: " + describeEvent(processInfo()) +
           ", username: " + username_ + ", filesystem event: " + std::string(caseName(filesystemEvent_)) +
           ", authorization result: " + std::string(name(accessType())) + ")";
}

}  // namespace qm
