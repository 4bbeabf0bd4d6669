#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMEventActionType.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

class QMJSONObject;

// One decision as the main application's live audit shows it: a flat record
// of 13 fields, all always written and all required when read. Equal, and
// hashed alike, when all 13 are equal.
struct RealtimeUnifiedAuditEventInfo {
    std::string policyName;
    std::string applicationName;
    std::string processPath;
    std::string fullPath;
    std::string username;
    std::string dateTime;
    SHA256Hash sha256;
    std::string certs;
    std::string createdBy;
    int64_t size = 0;
    QMPolicyActionId actionId = QMPolicyActionId::none;
    QMPolicyActionId effectiveAction = QMPolicyActionId::none;
    QMEventActionType eventType = QMEventActionType::none;

    RealtimeUnifiedAuditEventInfo() = default;
    // A monitor-only decision takes effect as permit.
    explicit RealtimeUnifiedAuditEventInfo(const QMProcessEvent& processEvent);
    // A file event's effective action is its action, monitor-only or not.
    explicit RealtimeUnifiedAuditEventInfo(const QMFileEvent& fileEvent);
    explicit RealtimeUnifiedAuditEventInfo(const QMNetworkConnectionEvent& networkConnectionEvent);

    bool operator==(const RealtimeUnifiedAuditEventInfo& other) const;
    size_t hashValue() const;

    // The codes as numbers, the hash as its text.
    nlohmann::ordered_json toJSON() const;
    static RealtimeUnifiedAuditEventInfo fromJSON(const QMJSONObject& json);
};

}  // namespace qm

template <>
struct std::hash<qm::RealtimeUnifiedAuditEventInfo> {
    size_t operator()(const qm::RealtimeUnifiedAuditEventInfo& info) const noexcept {
        return info.hashValue();
    }
};
