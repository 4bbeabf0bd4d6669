#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/core/AgentConnectionDelegate.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/QMXPCCommunication.h"

namespace qm {

// The agent's link back to the main application (AppReverseMessageProtocol).
// Every operation sends when the link holds a connection and is dropped
// otherwise; nothing is queued or retried.
class AppCommunication : public QMXPCCommunication {
  public:
    explicit AppCommunication(std::shared_ptr<const ConsoleUserProvider> consoleUser);

    void setDelegate(std::weak_ptr<AgentConnectionDelegate> delegate) { delegate_ = std::move(delegate); }
    void connectionInvalidated() override;
    void connectionInterrupted() override;

    void fullDiskAccessRequired();
    // Sent at most once over each connection: the client's creation and the
    // application's link coming up both call it, in either order.
    void endpointSecurityInitialized();
    // Waits for the application's answer; none when it answers none, the
    // message fails, or the link is down.
    std::optional<std::string> getCustomApiServer();
    void groupKeyRequired();
    void showDebugOptions(bool show);
    void systemInfoLogsSaved(bool success);
    void realtimeUnifiedAuditReceived(XPCData events);

  private:
    // False, after the line, when the link is down.
    bool sendOrLog(const std::string& selector, std::vector<XPCValue> arguments, const std::string& downLine);

    const std::shared_ptr<const ConsoleUserProvider> consoleUser_;
    RWLockValue<std::weak_ptr<AgentConnectionDelegate>> delegate_;
    std::mutex endpointSecurityNoticeMutex_;
    std::weak_ptr<XPCConnection> endpointSecurityToldOn_;
};

}  // namespace qm
