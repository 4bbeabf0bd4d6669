/*
 * Holds a storage control decision in a form that a cache can look up, cost and describe. One
 * constructor makes a bare lookup value from the identity parts, the other a stored value from a
 * file event. Equality and hash use just those parts, so a lookup value matches the stored one
 * although its access type, policy mode and file event differ.
 */
#include "agent/reporting/CacheStorageControlBlockEvent.h"

#include "agent/reporting/EventMemorySizes.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

CacheStorageControlBlockEvent::CacheStorageControlBlockEvent(QMEventActionType filesystemEventType,
                                                             std::string username, std::string processPath,
                                                             std::string filePath, Date now)
    : CacheBlockEvent(now, QMESAccessType::allow),
      lastUseDate_(now),
      username_(std::move(username)),
      filePath_(std::move(filePath)),
      processPath_(std::move(processPath)),
      filesystemEventType_(filesystemEventType),
      policyMonitorOnlyMode_(QMMonitorOnly::inherit),
      reportPolicyAudit_(true),
      fileInfo_(std::nullopt),
      isEventMonitoredOnly_(false) {}

// Members are initialized in the order the class declares them, not the order written here. The
// user and paths must be read before `fileEvent` is moved into fileInfo_, and
// isEventMonitoredOnly_ must come after fileInfo_, since it reads the event from there. Keep that
// order when changing the declarations.
CacheStorageControlBlockEvent::CacheStorageControlBlockEvent(Date eventDate, QMFileEvent fileEvent,
                                                             QMEventActionType filesystemEventType,
                                                             QMMonitorOnly policyMonitorOnlyMode,
                                                             QMESAccessType accessType,
                                                             bool reportPolicyAudit, Date now)
    : CacheBlockEvent(eventDate, accessType),
      lastUseDate_(now),
      username_(fileEvent.username()),
      filePath_(fileEvent.path()),
      processPath_(fileEvent.processPath()),
      filesystemEventType_(filesystemEventType),
      policyMonitorOnlyMode_(policyMonitorOnlyMode),
      reportPolicyAudit_(reportPolicyAudit),
      fileInfo_(std::move(fileEvent)),
      isEventMonitoredOnly_(fileInfo_->isEventMonitoredOnly()) {}

bool CacheStorageControlBlockEvent::operator==(const CacheStorageControlBlockEvent& other) const {
    return filesystemEventType_ == other.filesystemEventType_ && processPath_ == other.processPath_ &&
           filePath_ == other.filePath_ && username_ == other.username_;
}

// Must cover no field that operator== ignores, or equal values could hash differently and a lookup
// would miss.
std::size_t CacheStorageControlBlockEvent::hashValue() const {
    return QMHasher()
        .add(processPath_)
        .add(filePath_)
        .add(rawValue(filesystemEventType_))
        .add(username_)
        .value();
}

// The qm:: is needed because this method's name hides the free function. "alice", "/tmp/a" and
// "/bin/cp" cost 8 + 5 + 6 + 7 = 26, plus whatever is counted for the file event.
int64_t CacheStorageControlBlockEvent::valueInMemorySize() const {
    return 8 + characterLength(username_) + characterLength(filePath_) + characterLength(processPath_) +
           qm::valueInMemorySize(fileInfo_);
}

std::string CacheStorageControlBlockEvent::description() const {
    return "Storage Control Cache Block Event(filePath: " + filePath_ + ", processPath: " + processPath_ +
           ", username: " + username_ +
           ", filesystem event type: " + std::string(caseName(filesystemEventType_)) +
           ", authorization result: " + std::string(name(accessType())) + ")";
}

}  // namespace qm
