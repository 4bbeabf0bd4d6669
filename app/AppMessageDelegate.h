#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

namespace qm::app {

// What the application does when the agent calls it back. Each runs on the
// queue of the incoming message, before the agent gets its reply; anything
// visible is handed on to the main queue.
class AppMessageDelegate {
  public:
    virtual ~AppMessageDelegate() = default;

    virtual void fullDiskAccessRequired() = 0;
    virtual void endpointSecurityInitialized() = 0;
    virtual void groupKeyRequired() = 0;
    virtual std::optional<std::string> getCustomApiServer() = 0;
    virtual void showDebugOptions(bool show) = 0;
    virtual void systemInfoLogsSaved(bool success) = 0;
    virtual void realtimeUnifiedAuditReceived(const std::vector<RealtimeUnifiedAuditEventInfo>& events) = 0;
};

}  // namespace qm::app
