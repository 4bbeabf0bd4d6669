#include "agent/core/AgentCommunication.h"

#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/Logger.h"
#include "shared/base/UserInfoHelper.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm {

AgentCommunication::AgentCommunication(std::shared_ptr<const ConsoleUserProvider> consoleUser)
    : appCommunication(std::make_shared<AppCommunication>(consoleUser)),
      uiAgentCommunication(std::make_shared<UIAgentCommunication>(consoleUser)),
      baselineScannerCommunication(std::make_shared<BaselineScannerCommunication>()),
      healthServiceCommunication(std::make_shared<HealthServiceCommunication>()),
      consoleUser_(std::move(consoleUser)) {}

std::shared_ptr<AgentCommunication> AgentCommunication::create(
    std::shared_ptr<const PeerIdentityResolver> identityResolver,
    std::shared_ptr<const ConsoleUserProvider> consoleUser) {
    std::shared_ptr<AgentCommunication> service(new AgentCommunication(std::move(consoleUser)));
    service->listener_ = std::make_shared<AgentCommunicationListener>(
        service, service, service, service, std::move(identityResolver), service->refusals_);
    return service;
}

void AgentCommunication::startListening() {
    const auto delegate = listener_.wrappedValue();
    if (!delegate) return;
    auto listener = XPCListener::machService(serviceName, XPCServiceUsers::everyLocalUser);
    delegate->setXpcListener(listener);
    listener->setDelegate(delegate);
    try {
        listener->activate();
    } catch (const XPCListenerError& error) {
        Logger::shared()->error(std::string("Communication: Cannot listen on ") + serviceName + ". " +
                                error.what());
    }
}

void AgentCommunication::stop() {
    if (const auto delegate = listener_.wrappedValue()) {
        if (const auto listener = delegate->xpcListener()) listener->invalidate();
        delegate->setXpcListener(nullptr);
    }
    QMXPCCommunication::stop();
    appCommunication->QMXPCCommunication::stop();
    uiAgentCommunication->QMXPCCommunication::stop();
    baselineScannerCommunication->QMXPCCommunication::stop();
    refusals_->flushAll();
}

template <class Link>
void AgentCommunication::connect(const std::shared_ptr<Link>& link, const XPCInterface& reverseProtocol,
                                 XPCListenerEndpoint endpoint, void (AgentConnectionDelegate::*established)(),
                                 uid_t peer, std::function<bool()> admit) {
    DispatchQueue::global().async([weakSelf = std::weak_ptr<AgentCommunication>(self()), link,
                                   reverseProtocol, endpoint = std::move(endpoint), established, peer,
                                   admit = std::move(admit)] {
        const auto self = weakSelf.lock();
        if (!self) return;
        // A user's program may hand its endpoint over again and again: what
        // bringing the link up logs is his.
        const QMPeerRefusalLog::ServingPeer serving(self->refusals_, peer);
        {
            const std::lock_guard changing(self->linkChange_);
            if (admit && !admit()) return;
            auto connection = XPCConnection::toEndpoint(endpoint);
            connection->setRemoteObjectInterface(reverseProtocol);
            // The latest endpoint of a kind wins; the connection it replaces
            // is retired, and its late loss is ignored by the link.
            link->setXpcConnection(std::move(connection));
            link->start();
        }
        if (const auto delegate = self->connectionDelegate_.wrappedValue().lock())
            ((*delegate).*established)();
    });
}

void AgentCommunication::connectApp(XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) {
    connect(appCommunication, AgentMessageProtocols::appReverse(), std::move(endpoint),
            &AgentConnectionDelegate::appConnectionEstablished, peer.uid,
            [this, peer] { return admitLink(appLinkPeer_, *appCommunication, peer, "application"); });
}

bool AgentCommunication::isConsoleUsersPeer(const XPCPeerCredentials& peer) const {
    const auto console = consoleUser_ ? consoleUser_->consoleUser() : std::nullopt;
    return console && UserInfoHelper::isUserWithId(*console, peer.uid);
}

bool AgentCommunication::admitLink(RWLockValue<std::optional<XPCPeerCredentials>>& holderSlot,
                                   const QMXPCCommunication& link, const XPCPeerCredentials& peer,
                                   const std::string& program) {
    const auto holder = holderSlot.wrappedValue();
    // Every user at the seat runs these programs, and the links carry the
    // console user's registration prompt, live audit, notices and access
    // requests: another user's program must not take them from him.
    if (holder && holder->uid != peer.uid && peer.uid != 0 && link.isRunning() &&
        isConsoleUsersPeer(*holder)) {
        refusals_->error(peer.uid, "Communication: Kept the console user's " + program + " link: PID " +
                                       std::to_string(peer.pid) + " (user " + std::to_string(peer.uid) +
                                       ") is another user's " + program);
        return false;
    }
    holderSlot = peer;
    return true;
}

void AgentCommunication::connectUIAgent(XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) {
    connect(uiAgentCommunication, AgentMessageProtocols::uiAgentReverse(), std::move(endpoint),
            &AgentConnectionDelegate::uiAgentConnectionEstablished, peer.uid,
            [this, peer] { return admitLink(uiAgentLinkPeer_, *uiAgentCommunication, peer, "UI agent"); });
}

void AgentCommunication::connectBaselineScanner(XPCListenerEndpoint endpoint) {
    connect(baselineScannerCommunication, AgentMessageProtocols::baselineScannerReverse(),
            std::move(endpoint), &AgentConnectionDelegate::baselineScannerConnectionEstablished, 0);
}

void AgentCommunication::connectHealthService(XPCListenerEndpoint endpoint) {
    connect(healthServiceCommunication, AgentMessageProtocols::healthServiceReverse(), std::move(endpoint),
            &AgentConnectionDelegate::healthServiceConnectionEstablished, 0);
}

void AgentCommunication::forwardRequestAccessWindow(XPCData blockedData) {
    DispatchQueue::global().async(
        Logger::carryingThreadLogger([link = uiAgentCommunication, blockedData = std::move(blockedData)] {
            link->showRequestAccessWindow(blockedData);
        }));
}

void AgentCommunication::setConnectionDelegate(std::weak_ptr<AgentConnectionDelegate> delegate) {
    connectionDelegate_ = delegate;
    appCommunication->setDelegate(delegate);
    uiAgentCommunication->setDelegate(delegate);
    baselineScannerCommunication->setDelegate(delegate);
    healthServiceCommunication->setDelegate(delegate);
}

void AgentCommunication::setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate) {
    if (const auto listener = listener_.wrappedValue())
        listener->setCommunicationDelegate(std::move(delegate));
}

}  // namespace qm
