/*
 * Builds ready-made records for tests of the blocked-items table and the live audit. A test passes
 * only the values it cares about and the rest come from defaults or fixed text, so rows made with
 * the same arguments are equal in content.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "shared/models/NotificationFileInfo.h"
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

namespace qm::test {

// A blocked item with what the blocked-items table reads; the rest is fixed.
inline NotificationFileInfo blockedItemRecord(std::string dateTime,
                                              QMEventActionType actionType = QMEventActionType::execute,
                                              QMPolicyActionId actionId = QMPolicyActionId::deny,
                                              std::string fullPath = "/Applications/Tool.app",
                                              std::string policyName = "Policy") {
    // The constructor goes by position and takes actionId before actionType, the reverse of this
    // function's own parameters.
    return NotificationFileInfo("application-1", "policy-1", std::move(policyName), "Tool", "tool",
                                std::move(fullPath), "user", std::move(dateTime), "SERIAL", "device",
                                MD5Hash(), SHA256Hash(), std::nullopt, {}, true, true, false, false, actionId,
                                actionType);
}

// A decision of the live audit; every searched text distinct and lower-case
// apart from what a test sets.
inline RealtimeUnifiedAuditEventInfo auditEventRecord(
    std::string dateTime, std::string fullPath = "/bin/tool",
    QMPolicyActionId actionId = QMPolicyActionId::deny,
    QMPolicyActionId effectiveAction = QMPolicyActionId::deny, int64_t size = 0) {
    RealtimeUnifiedAuditEventInfo info;
    info.policyName = "policy";
    info.applicationName = "application";
    // Only this field holds "launcher" unless a test passes it in, so a search for that word shows
    // that the process path is searched.
    info.processPath = "/sbin/launcher";
    info.fullPath = std::move(fullPath);
    info.username = "someone";
    info.dateTime = std::move(dateTime);
    info.certs = "";
    info.createdBy = "";
    info.size = size;
    info.actionId = actionId;
    // Set apart from actionId, so a test can make the decision and its effective action differ;
    // both are deny by default.
    info.effectiveAction = effectiveAction;
    info.eventType = QMEventActionType::execute;
    return info;
}

}  // namespace qm::test
