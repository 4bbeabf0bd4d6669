#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/reporting/CacheEvent.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// A confined file access, under the accessing process path. Identity: the
// file path, the process path, the process hash text, the user and the
// requested permission.
class CacheStoragePinfoldedEvent final : public CacheBlockEvent {
  public:
    // A lookup value: allowed now, no event, inherit, no report.
    CacheStoragePinfoldedEvent(QMPinfoldingFilePermission filesystemEvent, std::string filePath,
                               std::string processPath, QMHashBox processHash, std::string username,
                               Date now = currentClock()->now());
    // The stored value of a decision on `processEvent`'s access to `filePath`.
    CacheStoragePinfoldedEvent(Date eventDate, QMPinfoldingFilePermission filesystemEvent,
                               std::string filePath, QMProcessEvent processEvent, QMESAccessType accessType,
                               QMMonitorOnly policyMonitorOnlyMode, bool reportUnifiedAudit);

    std::optional<QMProcessEvent> processInfo() const { return processInfo_; }
    void setProcessInfo(std::optional<QMProcessEvent> value) {
        processInfo_.modify([&](std::optional<QMProcessEvent>& stored) {
            stored = std::move(value);
            hasProcessInfo_.store(stored.has_value(), std::memory_order_release);
        });
    }
    // Whether an event is stored, read without the lock or a copy: every
    // repeat answered from this entry asks, from many threads at once.
    bool hasProcessInfo() const { return hasProcessInfo_.load(std::memory_order_acquire); }

    const std::string& filePath() const { return filePath_; }
    const std::string& processPath() const { return processPath_; }
    const QMHashBox& processHash() const { return processHash_; }
    const std::string& username() const { return username_; }
    QMPinfoldingFilePermission filesystemEvent() const { return filesystemEvent_; }
    QMMonitorOnly policyMonitorOnlyMode() const { return policyMonitorOnlyMode_; }
    bool reportUnifiedAudit() const { return reportUnifiedAudit_; }

    bool operator==(const CacheStoragePinfoldedEvent& other) const;
    std::size_t hashValue() const override;
    int64_t valueInMemorySize() const override;
    std::string description() const override;

  private:
    const std::string filePath_;
    const std::string processPath_;
    const QMHashBox processHash_;
    RWLockValue<std::optional<QMProcessEvent>> processInfo_;
    std::atomic<bool> hasProcessInfo_{false};  // written under processInfo_'s lock
    const std::string username_;
    const QMPinfoldingFilePermission filesystemEvent_;
    const QMMonitorOnly policyMonitorOnlyMode_;
    const bool reportUnifiedAudit_;
};

}  // namespace qm
