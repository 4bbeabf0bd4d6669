#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/reporting/CacheEvent.h"
#include "agent/reporting/NetworkPinfoldingResult.h"
#include "platform/dispatch/Clock.h"
#include "platform/network-extension/NETrafficDirection.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMNetworkConnectionEvent.h"

namespace qm {

// A confined connection, under the connecting process path. Identity: the
// process path and hash text, the network path, the direction and the user.
class CacheNetworkPinfoldedEvent final : public CacheBlockEvent {
  public:
    // A lookup value: allowed now, no policy, no event, inherit, no report.
    CacheNetworkPinfoldedEvent(std::string username, std::string networkPath, std::string processPath,
                               QMHashBox processHash, NETrafficDirection connectionDirection,
                               Date now = currentClock()->now());
    // The stored value of a decision on `connectionEvent`: allowed only when
    // confinement allowed it, blocked without a policy or when denied.
    CacheNetworkPinfoldedEvent(Date eventDate, QMNetworkConnectionEvent connectionEvent,
                               NETrafficDirection connectionDirection,
                               NetworkPinfoldingResult pinfoldingResult, QMMonitorOnly policyMonitorOnlyMode,
                               bool reportUnifiedAudit);

    std::optional<QMNetworkConnectionEvent> networkConnectionEvent() const { return networkConnectionEvent_; }
    void setNetworkConnectionEvent(std::optional<QMNetworkConnectionEvent> value) {
        networkConnectionEvent_ = std::move(value);
    }
    QMMonitorOnly policyMonitorOnlyMode() const { return policyMonitorOnlyMode_; }
    void setPolicyMonitorOnlyMode(QMMonitorOnly value) { policyMonitorOnlyMode_ = value; }
    bool reportUnifiedAudit() const { return reportUnifiedAudit_; }
    void setReportUnifiedAudit(bool value) { reportUnifiedAudit_ = value; }

    NetworkPinfoldingResult pinfoldingResult() const { return pinfoldingResult_; }
    const std::string& username() const { return username_; }
    const std::string& processPath() const { return processPath_; }
    const QMHashBox& processHash() const { return processHash_; }
    const std::string& networkPath() const { return networkPath_; }
    NETrafficDirection connectionDirection() const { return connectionDirection_; }

    bool operator==(const CacheNetworkPinfoldedEvent& other) const;
    std::size_t hashValue() const override;
    int64_t valueInMemorySize() const override;
    std::string description() const override;

  private:
    const NetworkPinfoldingResult pinfoldingResult_;
    const std::string username_;
    const std::string processPath_;
    const QMHashBox processHash_;
    const std::string networkPath_;
    const NETrafficDirection connectionDirection_;
    RWLockValue<std::optional<QMNetworkConnectionEvent>> networkConnectionEvent_;
    RWLockValue<QMMonitorOnly> policyMonitorOnlyMode_;
    RWLockValue<bool> reportUnifiedAudit_;
};

}  // namespace qm
