#pragma once

#include <memory>
#include <optional>

#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/AgentMessageDelegates.h"
#include "agent/core/AppMessage.h"
#include "agent/core/AuthModuleMessage.h"
#include "agent/core/AuthPluginMessage.h"
#include "agent/core/BaselineScannerMessage.h"
#include "agent/core/HealthServiceMessage.h"
#include "agent/core/PeerRequestGate.h"
#include "agent/core/UIAgentMessage.h"
#include "shared/base/QMPeerRefusalLog.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunicationListener.h"

namespace qm {

// The kinds of peer the agent's message service serves, each with its
// protocol and its one shared message object.
enum class AgentPeerKind { app, uiAgent, baselineScanner, authPlugin, authModule, healthService };

// The delegate of the agent's message service: it identifies each process
// that connects and either refuses it or exports to it the message object of
// its kind.
class AgentCommunicationListener : public QMXPCCommunicationListener {
  public:
    // Every message object gets its message delegate here; the service
    // passes itself for all four, and its log of refusals.
    AgentCommunicationListener(std::weak_ptr<AppMessageDelegate> appMessageDelegate,
                               std::weak_ptr<UIAgentMessageDelegate> uiAgentMessageDelegate,
                               std::weak_ptr<BaselineScannerMessageDelegate> baselineMessageDelegate,
                               std::weak_ptr<HealthServiceMessageDelegate> healthServiceDelegate,
                               std::shared_ptr<const PeerIdentityResolver> identityResolver,
                               std::shared_ptr<QMPeerRefusalLog> refusals);

    bool shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) override;
    void listenerDroppedPeer(const XPCPeerCredentials& peer, const std::string& why) override;

    // Copied into every message object that takes requests for the Application.
    void setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate);

    // The kind a peer of that identity is served as; none refuses it. Only
    // an executable that root alone controls is considered; an identifier of
    // the product counts only for an executable inside the installed
    // application; the PAM module's protocol goes only to processes of user
    // 0, the authorization plug-in's only to the security agent's host
    // executables run by user 0 or by the host's own service account: a
    // user running the host's file is still only that user. The protocols
    // of root's services (the health service, the baseline scanner) go to
    // user 0 alone.
    // A refusal is logged to `refusals`, at a bounded rate per user.
    static std::optional<AgentPeerKind> peerKind(const PeerIdentity& identity, QMPeerRefusalLog& refusals);

    const std::shared_ptr<AppMessage> appMessage = std::make_shared<AppMessage>();
    const std::shared_ptr<UIAgentMessage> uiAgentMessage = std::make_shared<UIAgentMessage>();
    const std::shared_ptr<AuthPluginMessage> authPluginMessage = std::make_shared<AuthPluginMessage>();
    const std::shared_ptr<AuthModuleMessage> authModuleMessage = std::make_shared<AuthModuleMessage>();
    const std::shared_ptr<HealthServiceMessage> healthServiceMessage =
        std::make_shared<HealthServiceMessage>();
    const std::shared_ptr<BaselineScannerMessage> baselineScannerMessage =
        std::make_shared<BaselineScannerMessage>();

  private:
    // Refusals of connections and of requests, one share per user for both.
    const std::shared_ptr<QMPeerRefusalLog> refusals_;
    // The companions' message objects as the peers reach them: behind the
    // request list.
    const std::shared_ptr<PeerRequestGate> appGate_;
    const std::shared_ptr<PeerRequestGate> uiAgentGate_;
    const std::shared_ptr<PeerRequestGate> healthServiceGate_;
    const std::shared_ptr<PeerRequestGate> baselineScannerGate_;
    const std::shared_ptr<const PeerIdentityResolver> identityResolver_;
};

}  // namespace qm
