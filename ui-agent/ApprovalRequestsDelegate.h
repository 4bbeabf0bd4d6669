#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shared/models/QMApprovedFile.h"
#include "shared/models/QMPermissionRequest.h"

namespace qm {
class NotificationFileInfo;
}  // namespace qm

namespace qm::uiagent {

// What the approval-request flows ask of the rest of the UI agent: the hub
// that owns them implements it with its notifications manager, its link to
// the agent and the request conversion of the request-access window.
class ApprovalRequestsDelegate {
  public:
    virtual ~ApprovalRequestsDelegate() = default;

    // The approval request the server receives for a blocked item.
    virtual QMPermissionRequest makePermissionRequest(const NotificationFileInfo& fileInfo,
                                                      bool sendNotification, std::string requestorReason,
                                                      std::string requestorEmailAddress, bool isSelfApproval,
                                                      int64_t osType) = 0;
    // Hands the settings held by the session storage to the agent.
    virtual void sendSettingsToAgent() = 0;
    // Posts the approved notification of one item.
    virtual void showApprovedNotification(const std::string& filePath, QMNotificationType type) = 0;
    // Asks the agent to notify about the file again; `done` runs once the
    // agent answered or the link gave up.
    virtual void removeDoNotShow(const std::string& filePath, std::function<void()> done) = 0;
};

}  // namespace qm::uiagent
