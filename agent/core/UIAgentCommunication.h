#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/core/AgentConnectionDelegate.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/QMXPCCommunication.h"
#include "shared/models/MaintenanceMode.h"
#include "shared/models/QMApiServer.h"

namespace qm {

class NotificationFileInfo;

// The agent's link back to the UI agent (UIAgentReverseMessageProtocol). The
// UI agent's replies are not used.
class UIAgentCommunication : public QMXPCCommunication {
  public:
    explicit UIAgentCommunication(std::shared_ptr<const ConsoleUserProvider> consoleUser);

    void setDelegate(std::weak_ptr<AgentConnectionDelegate> delegate) { delegate_ = std::move(delegate); }
    void connectionInvalidated() override;
    void connectionInterrupted() override;

    void showRequestAccessWindow(XPCData blockedData);
    void showBlockedNotification(const NotificationFileInfo& info, bool isDirectory);
    void showRequestElevationNotification(XPCData blockedData);
    void showApplicationElevatedNotification(XPCData allowedData);
    void saveCustomApiServer(std::string customApiServer);
    // A server list that cannot be encoded travels as empty text.
    void saveCheckinData(std::string computerId, std::string authKey,
                         const std::vector<QMApiServer>& apiServers, std::string customApiServer,
                         std::string updatePath, std::string updateHash, std::string requestEmail);
    void checkForUpdate();
    void applicationPolicyUpdateFinished();
    void showMaintenanceModes(const std::vector<MaintenanceMode>& maintenanceModes);
    void stopMaintenanceMode(std::string maintenanceModeId);
    // Its line is written whoever has the console.
    void showFatalErrorAgentMessage();

  private:
    void sendOrLog(const std::string& selector, std::vector<XPCValue> arguments, const std::string& downLine);

    const std::shared_ptr<const ConsoleUserProvider> consoleUser_;
    RWLockValue<std::weak_ptr<AgentConnectionDelegate>> delegate_;
};

}  // namespace qm
