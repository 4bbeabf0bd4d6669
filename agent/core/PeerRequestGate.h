#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/core/AgentCommunicationDelegate.h"
#include "agent/core/PeerRequestRules.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/base/QMPeerRefusalLog.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

// The kernel's record of the peer whose message the calling thread is
// handling; unknown (-1) outside a message.
XPCPeerCredentials currentPeerCredentials();

// What the listener exports in place of a message object: every request is
// looked up in the request list (PeerRequestRules) and judged for the peer
// that sent it before the message object sees it. A refused request gets the
// protocol's refusal (false, zero, empty or nil, as its reply takes) and one
// line says who asked what and why it was refused, as long as the user's
// share of refusal lines allows (QMPeerRefusalLog); what a request carried
// out makes the agent log while it is handled goes through the user's share
// of ordinary lines.
class PeerRequestGate final : public XPCExportedObject {
  public:
    // Refusals go to `refusals`, at a bounded rate per user; without it the
    // gate keeps a log of its own.
    PeerRequestGate(std::string protocolName, std::shared_ptr<XPCExportedObject> messageObject,
                    std::shared_ptr<QMPeerRefusalLog> refusals = nullptr);

    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    // Judges device-wide changes and reads; without it they are refused.
    void setCommunicationDelegate(std::weak_ptr<AgentCommunicationDelegate> delegate) {
        communicationDelegate_ = std::move(delegate);
    }

    // Why the peer may not have the request carried out; none when it may.
    std::optional<std::string> refusal(const std::string& selector, const XPCPeerCredentials& peer) const;
    // The reply a refused request gets.
    static std::vector<XPCValue> refusalReply(const XPCMethod& method);

  private:
    const std::string protocolName_;
    const std::shared_ptr<XPCExportedObject> messageObject_;
    RWLockValue<std::weak_ptr<AgentCommunicationDelegate>> communicationDelegate_;
    const std::shared_ptr<QMPeerRefusalLog> refusals_;
};

}  // namespace qm
