#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/XPCValue.h"
#include "shared/models/MaintenanceMode.h"
#include "shared/models/QMApiServer.h"
#include "ui-agent/AccessType.h"

namespace qm {
class NotificationFileInfo;
}  // namespace qm

namespace qm::uiagent {

// The two elevation notifications of the UI agent's notifications manager.
class ElevationNotifications {
  public:
    virtual ~ElevationNotifications() = default;
    virtual void showRequestElevationNotification(const NotificationFileInfo& fileInfo) = 0;
    virtual void showElevationAllowedNotification(const NotificationFileInfo& fileInfo) = 0;
};

// What the UI agent's hub does for the agent's commands.
class AppControlCommands {
  public:
    virtual ~AppControlCommands() = default;
    virtual void refreshApprovedNotifications() = 0;
    virtual void restartUpdateManager() = 0;
    virtual void showRequestAccessWindow(const NotificationFileInfo& fileInfo, AccessType accessType) = 0;
    // Decodes the data itself and chooses the notification.
    virtual void showBlockedNotification(const XPCData& infoData) = 0;
    virtual std::shared_ptr<ElevationNotifications> notificationsManager() = 0;
};

// The UI agent's application delegate, as the agent's commands reach it.
// Calls that show something arrive on the main queue; the others on the
// queue of the agent's connection.
class UIAgentMessageDelegate {
  public:
    virtual ~UIAgentMessageDelegate() = default;
    virtual void saveCheckinData(const std::string& computerId, const std::string& authKey,
                                 const std::vector<QMApiServer>& apiServers,
                                 const std::string& customApiServer, const std::string& updatePath,
                                 const std::string& updateHash, const std::string& requestEmail) = 0;
    virtual void showMaintenanceModes(const std::vector<MaintenanceMode>& maintenanceModes) = 0;
    virtual void showFatalErrorAgentMessage() = 0;
    virtual void stopMaintenanceMode(const std::string& maintenanceModeId) = 0;
    // None until the hub exists.
    virtual std::shared_ptr<AppControlCommands> appControlManager() = 0;
};

}  // namespace qm::uiagent
