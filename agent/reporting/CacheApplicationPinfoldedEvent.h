#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/reporting/CacheEvent.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/RWLock.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// A confined launch, under the launching process path. Identity: both
// processes' paths and hash texts, and the user.
class CacheApplicationPinfoldedEvent final : public CacheBlockEvent {
  public:
    // A lookup value: allowed now, no event, inherit, no report.
    CacheApplicationPinfoldedEvent(QMHashBox launchingProcessHash, QMHashBox processHash,
                                   std::string username, std::string processPath,
                                   std::string launchingProcessPath, Date now = currentClock()->now());
    // The stored value of a decision on `launchingProcessEvent` starting
    // `processEvent`.
    CacheApplicationPinfoldedEvent(Date eventDate, QMProcessEvent launchingProcessEvent,
                                   const QMProcessEvent& processEvent, QMESAccessType accessType,
                                   QMMonitorOnly policyMonitorOnlyMode, bool reportUnifiedAudit);

    // Gives what `look` makes of the stored event, read in place under its
    // lock: a repeat answered from this entry needs one flag of it, not a
    // copy. `look` must not touch this entry; what it gives is a value, read
    // while the lock is held.
    template <class Look>
    auto readLaunchingProcessInfo(Look&& look) const {
        RWLock::ReadGuard guard(launchingProcessInfoLock_);
        return std::forward<Look>(look)(std::as_const(launchingProcessInfo_));
    }
    std::optional<QMProcessEvent> launchingProcessInfo() const {
        return readLaunchingProcessInfo([](const std::optional<QMProcessEvent>& stored) { return stored; });
    }
    void setLaunchingProcessInfo(std::optional<QMProcessEvent> value) {
        RWLock::WriteGuard guard(launchingProcessInfoLock_);
        launchingProcessInfo_ = std::move(value);
        hasLaunchingProcessInfo_.store(launchingProcessInfo_.has_value(), std::memory_order_release);
    }
    // Whether an event is stored, read without the lock: every repeat
    // answered from this entry asks, from many threads at once.
    bool hasLaunchingProcessInfo() const { return hasLaunchingProcessInfo_.load(std::memory_order_acquire); }

    const std::string& username() const { return username_; }
    const std::string& launchingProcessPath() const { return launchingProcessPath_; }
    const QMHashBox& launchingProcessHash() const { return launchingProcessHash_; }
    const std::string& processPath() const { return processPath_; }
    const QMHashBox& processHash() const { return processHash_; }
    QMMonitorOnly policyMonitorOnlyMode() const { return policyMonitorOnlyMode_; }
    bool reportUnifiedAudit() const { return reportUnifiedAudit_; }

    bool operator==(const CacheApplicationPinfoldedEvent& other) const;
    std::size_t hashValue() const override;
    int64_t valueInMemorySize() const override;
    std::string description() const override;

  private:
    const std::string username_;
    const std::string launchingProcessPath_;
    mutable RWLock launchingProcessInfoLock_;
    std::optional<QMProcessEvent> launchingProcessInfo_;  // guarded by launchingProcessInfoLock_
    std::atomic<bool> hasLaunchingProcessInfo_{false};    // written under launchingProcessInfoLock_
    const QMHashBox launchingProcessHash_;
    const std::string processPath_;
    const QMHashBox processHash_;
    const QMMonitorOnly policyMonitorOnlyMode_;
    const bool reportUnifiedAudit_;
};

}  // namespace qm
