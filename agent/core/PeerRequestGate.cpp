/*
 * Stands in front of a message object and decides, request by request, whether it gets to see the
 * call. invoke() takes the peer from the current connection and asks refusal(), which goes by the
 * rule found for the selector and turns to the application behind the delegate only where the rule
 * alone does not settle it. A refused request is logged and answered with filler values; an
 * accepted one is passed on. A missing rule and an expired delegate both end in refusal.
 */
#include "agent/core/PeerRequestGate.h"

namespace qm {

XPCPeerCredentials currentPeerCredentials() {
    const auto connection = XPCConnection::current();
    return connection ? connection->peerCredentials() : XPCPeerCredentials{};
}

PeerRequestGate::PeerRequestGate(std::string protocolName, std::shared_ptr<XPCExportedObject> messageObject,
                                 std::shared_ptr<QMPeerRefusalLog> refusals)
    : protocolName_(std::move(protocolName)),
      messageObject_(std::move(messageObject)),
      refusals_(refusals ? std::move(refusals) : QMPeerRefusalLog::make("Agent: ")) {}

std::optional<std::string> PeerRequestGate::refusal(const std::string& selector,
                                                    const XPCPeerCredentials& peer) const {
    const auto* rule = PeerRequestRules::find(protocolName_, selector);
    if (!rule) return "the agent's list of requests has no rule for it";
    switch (rule->requestClass) {
        case PeerRequestClass::ownBusiness:
            // With no allowance the rule alone is enough. A narrowed one, such as appLinkHolder on
            // stopRealtimeUnifiedAuditWithReply:, leaves the switch and is put to the application.
            if (rule->allowance == PeerRequestAllowance::none) return std::nullopt;
            break;
        case PeerRequestClass::rootService:
            // The listener gives these protocols to root's processes alone.
            return std::nullopt;
        case PeerRequestClass::deviceRead:
        case PeerRequestClass::deviceChange:
            // The handler gives the peer its share.
            if (rule->allowance == PeerRequestAllowance::ownShare) return std::nullopt;
            break;
    }
    // The delegate is held weakly, so it may be unset or already gone; the locked pointer keeps
    // the application alive until its judgement is returned.
    const auto application = communicationDelegate_.wrappedValue().lock();
    if (!application) return "the agent cannot judge it yet";
    return application->refusalOf(*rule, peer);
}

std::vector<XPCValue> PeerRequestGate::refusalReply(const XPCMethod& method) {
    std::vector<XPCValue> values;
    // The reply needs one value per declared type, in the declared order: a method replying with a
    // boolean and a string gets false and an empty string.
    for (const XPCType type : method.reply) {
        switch (type) {
            case XPCType::boolean:
                values.emplace_back(false);
                break;
            case XPCType::int32:
                values.emplace_back(std::int32_t{0});
                break;
            case XPCType::int64:
                values.emplace_back(std::int64_t{0});
                break;
            case XPCType::floatingPoint:
                values.emplace_back(0.0);
                break;
            case XPCType::string:
                values.emplace_back(std::string());
                break;
            case XPCType::data:
                values.emplace_back(XPCData());
                break;
            case XPCType::dataArray:
                values.emplace_back(std::vector<XPCData>());
                break;
            case XPCType::nullableString:
            case XPCType::nullableData:
            case XPCType::endpoint:
                values.emplace_back();
                break;
        }
    }
    return values;
}

void PeerRequestGate::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    const auto peer = currentPeerCredentials();
    if (const auto why = refusal(method.selector, peer)) {
        // The casts turn the unsigned uid into a signed number, so an unknown peer is logged as
        // user -1 and not as 4294967295.
        refusals_->error(peer.uid, "Agent: Refused " + method.selector + " from PID " +
                                       std::to_string(peer.pid) + " (user " +
                                       std::to_string(static_cast<long long>(static_cast<int>(peer.uid))) +
                                       "): " + *why);
        reply(refusalReply(method));
        // Returning here keeps the request from the message object and `reply` from being used a
        // second time.
        return;
    }
    // Whatever the request makes the agent log on this thread is the peer's,
    // in his share of lines: any user may ask again and again.
    const QMPeerRefusalLog::ServingPeer serving(refusals_, peer.uid);
    messageObject_->invoke(method, arguments, std::move(reply));
}

}  // namespace qm
