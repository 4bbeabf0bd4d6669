#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/reporting/CacheEvent.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMFileEvent.h"

namespace qm {

// A blocked file access, under the file path. Identity: the process path, the
// file path, the file-system action and the user.
class CacheStorageControlBlockEvent final : public CacheBlockEvent {
  public:
    // A lookup value: allowed now, no event, inherit, reported.
    CacheStorageControlBlockEvent(QMEventActionType filesystemEventType, std::string username,
                                  std::string processPath, std::string filePath,
                                  Date now = currentClock()->now());
    // The stored value of a decision on `fileEvent`, last used now.
    CacheStorageControlBlockEvent(Date eventDate, QMFileEvent fileEvent,
                                  QMEventActionType filesystemEventType, QMMonitorOnly policyMonitorOnlyMode,
                                  QMESAccessType accessType, bool reportPolicyAudit,
                                  Date now = currentClock()->now());

    Date lastUseDate() const { return lastUseDate_; }
    void setLastUseDate(Date value) { lastUseDate_ = value; }

    const std::string& username() const { return username_; }
    const std::string& filePath() const { return filePath_; }
    const std::string& processPath() const { return processPath_; }
    QMEventActionType filesystemEventType() const { return filesystemEventType_; }
    QMMonitorOnly policyMonitorOnlyMode() const { return policyMonitorOnlyMode_; }
    bool reportPolicyAudit() const { return reportPolicyAudit_; }
    const std::optional<QMFileEvent>& fileInfo() const { return fileInfo_; }
    // The monitor-only state the block was last told under: at first the
    // stored event's own, then that of the last repeat that changed it, so
    // a change is told once and not on every repeat after it.
    bool isEventMonitoredOnly() const { return isEventMonitoredOnly_; }
    void setIsEventMonitoredOnly(bool value) { isEventMonitoredOnly_ = value; }

    bool operator==(const CacheStorageControlBlockEvent& other) const;
    std::size_t hashValue() const override;
    int64_t valueInMemorySize() const override;
    std::string description() const override;

  private:
    RWLockValue<Date> lastUseDate_;
    const std::string username_;
    const std::string filePath_;
    const std::string processPath_;
    const QMEventActionType filesystemEventType_;
    const QMMonitorOnly policyMonitorOnlyMode_;
    const bool reportPolicyAudit_;
    const std::optional<QMFileEvent> fileInfo_;
    RWLockValue<bool> isEventMonitoredOnly_;
};

}  // namespace qm
