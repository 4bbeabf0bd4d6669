/*
 * Routes one incoming XPC call to the delegate by its selector and answers the caller. Only
 * getCustomApiServerWithReply: returns a value, and it leaves early; the other paths meet at the
 * empty reply at the end, including an unknown selector, a delegate that is gone and a batch that
 * does not decode.
 */
#include "app/AppMessage.h"

#include <string_view>

#include "shared/base/Logger.h"
#include "shared/foundation/QMJSONDecoding.h"

namespace qm::app {

void AppMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    const std::string& selector = method.selector;
    // Locked once, so the delegate stays alive for the whole call; null if it is already gone.
    const auto delegate = delegate_.wrappedValue().lock();

    if (selector == "fullDiskAccessRequiredWithReply:") {
        if (delegate) delegate->fullDiskAccessRequired();
    } else if (selector == "endpointSecurityInitializedWithReply:") {
        if (delegate) delegate->endpointSecurityInitialized();
    } else if (selector == "groupKeyRequiredWithReply:") {
        if (delegate) delegate->groupKeyRequired();
    } else if (selector == "getCustomApiServerWithReply:") {
        // A missing delegate and an unset server give the same empty value. The return below
        // prevents a second reply.
        const auto server = delegate ? delegate->getCustomApiServer() : std::nullopt;
        reply({server ? XPCValue(*server) : XPCValue()});
        return;
    } else if (selector == "showDebugOptions:withReply:") {
        if (delegate) delegate->showDebugOptions(arguments.boolean(0));
    } else if (selector == "systemInfoLogsSaved:withReply:") {
        if (delegate) delegate->systemInfoLogsSaved(arguments.boolean(0));
    } else if (selector == "realtimeUnifiedAuditReceived:withReply:") {
        // Held in a local because the string_view below points into its bytes.
        const XPCData data = arguments.data(0);
        try {
            const auto events = decodeWithFullErrorDescription<std::vector<RealtimeUnifiedAuditEventInfo>>(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            if (delegate) delegate->realtimeUnifiedAuditReceived(events);
        } catch (const JSONDecoderError& error) {
            Logger::shared()->error(
                "Application Communication: Realtime Unified Audit message decoding error. " +
                std::string(error.what()));
        }
    }
    reply();
}

}  // namespace qm::app
