/*
 * Builds the request in two steps: the item's values fill an action, then that action, the reason
 * and the address are moved into the request around it. Nothing is validated here, so the texts
 * arrive as the caller passed them.
 */
#include "ui-agent/PermissionRequestConversion.h"

#include "shared/models/NotificationFileInfo.h"
#include "shared/server/QMNetworkUtils.h"

namespace qm::uiagent {

QMPermissionRequest toPermissionRequest(const NotificationFileInfo& fileInfo, bool sendNotification,
                                        std::string requestorReason, std::string requestorEmailAddress,
                                        bool isSelfApproval, int64_t osType) {
    // Arguments match by position and several neighbours are text, so a swap could show only in
    // the JSON.
    QMPermissionAction action(
        fileInfo.fullPath(), fileInfo.policyId(), fileInfo.username(), qm::rawValue(fileInfo.actionId()),
        QMHashBox(fileInfo.md5Hash()), fileInfo.processName(), fileInfo.certs(), fileInfo.applicationId(),
        fileInfo.dateTime(), fileInfo.logAction(), fileInfo.serialNumber(), fileInfo.deviceType(),
        std::string(qm::rawValue(QMNetworkUtils::actionTypeToEventActionTypeStr(fileInfo.actionType()))),
        fileInfo.applicationName(), fileInfo.sha256(), osType);
    return QMPermissionRequest(sendNotification, std::move(requestorReason), std::move(requestorEmailAddress),
                               isSelfApproval, std::move(action));
}

}  // namespace qm::uiagent
