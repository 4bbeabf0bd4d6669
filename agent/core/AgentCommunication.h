#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/AgentCommunicationListener.h"
#include "agent/core/AgentConnectionDelegate.h"
#include "agent/core/AgentMessageDelegates.h"
#include "agent/core/AppCommunication.h"
#include "agent/core/BaselineScannerCommunication.h"
#include "agent/core/HealthServiceCommunication.h"
#include "agent/core/UIAgentCommunication.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunication.h"

namespace qm {

// The agent's message service "com.quillmark.app.agent.xpc": the listener
// that accepts or refuses each peer, and the four links back to the peers
// that send the endpoint of their own private listener. Its own running flag
// and connection stay idle: the service is the listener.
class AgentCommunication : public QMXPCCommunication,
                           public AppMessageDelegate,
                           public UIAgentMessageDelegate,
                           public BaselineScannerMessageDelegate,
                           public HealthServiceMessageDelegate {
  public:
    static constexpr const char* serviceName = "com.quillmark.app.agent.xpc";

    // The links, the listener with its six message objects and their
    // delegates; nothing listens yet.
    static std::shared_ptr<AgentCommunication> create(
        std::shared_ptr<const PeerIdentityResolver> identityResolver =
            std::make_shared<ProcessPeerIdentityResolver>(),
        std::shared_ptr<const ConsoleUserProvider> consoleUser = consoleUserProvider());

    void startListening();
    // Takes the service down: the listener, and the links of the main
    // application, the UI agent and the baseline scanner. The health
    // service's link stays.
    void stop() override;

    // A second user's application or UI agent never displaces the console
    // user's running link; root's and the console user's own always take it.
    void connectApp(XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) override;
    void forwardRequestAccessWindow(XPCData blockedData) override;
    void connectUIAgent(XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) override;
    void connectBaselineScanner(XPCListenerEndpoint endpoint) override;
    void connectHealthService(XPCListenerEndpoint endpoint) override;

    void setConnectionDelegate(std::weak_ptr<AgentConnectionDelegate> delegate);
    void setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate);

    const std::shared_ptr<AppCommunication> appCommunication;
    const std::shared_ptr<UIAgentCommunication> uiAgentCommunication;
    const std::shared_ptr<BaselineScannerCommunication> baselineScannerCommunication;
    const std::shared_ptr<HealthServiceCommunication> healthServiceCommunication;

    std::shared_ptr<AgentCommunicationListener> listener() const { return listener_.wrappedValue(); }
    // The process whose endpoint the application's link was last brought up
    // on, as the kernel recorded it; none before the first.
    std::optional<XPCPeerCredentials> appLinkPeer() const { return appLinkPeer_.wrappedValue(); }
    // The same for the UI agent's link.
    std::optional<XPCPeerCredentials> uiAgentLinkPeer() const { return uiAgentLinkPeer_.wrappedValue(); }
    // Whether the peer's user is the one at the console, as the account
    // directory names the console user.
    bool isConsoleUsersPeer(const XPCPeerCredentials& peer) const;
    // The refusals of the agent's peers, their connections and their
    // requests alike, at a bounded rate per user: one share for each user.
    const std::shared_ptr<QMPeerRefusalLog>& refusals() const { return refusals_; }

  private:
    explicit AgentCommunication(std::shared_ptr<const ConsoleUserProvider> consoleUser);

    std::shared_ptr<AgentCommunication> self() {
        return std::static_pointer_cast<AgentCommunication>(shared_from_this());
    }
    // Brings a link up on the peer's endpoint, after the peer had its reply.
    // `admit`, when given, decides whether the endpoint may replace the
    // link's connection, at the moment it would. `peer` is the uid of the
    // process that sent the endpoint (the link's root-only peers: 0).
    template <class Link>
    void connect(const std::shared_ptr<Link>& link, const XPCInterface& reverseProtocol,
                 XPCListenerEndpoint endpoint, void (AgentConnectionDelegate::*established)(), uid_t peer,
                 std::function<bool()> admit = {});
    // Whether that peer's endpoint may take the link whose peer `holder`
    // records now; records it there when it may. `program` names the peer's
    // kind in the refusal's line. Under linkChange_.
    bool admitLink(RWLockValue<std::optional<XPCPeerCredentials>>& holder, const QMXPCCommunication& link,
                   const XPCPeerCredentials& peer, const std::string& program);

    const std::shared_ptr<const ConsoleUserProvider> consoleUser_;
    const std::shared_ptr<QMPeerRefusalLog> refusals_ = QMPeerRefusalLog::make("Communication: ");
    RWLockValue<std::shared_ptr<AgentCommunicationListener>> listener_;
    RWLockValue<std::weak_ptr<AgentConnectionDelegate>> connectionDelegate_;
    // One link is brought up at a time, so a look at who holds a link and
    // the change of its connection go together.
    std::mutex linkChange_;
    RWLockValue<std::optional<XPCPeerCredentials>> appLinkPeer_;
    RWLockValue<std::optional<XPCPeerCredentials>> uiAgentLinkPeer_;
};

}  // namespace qm
