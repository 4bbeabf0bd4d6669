/*
 * Turns a message's selector into one delegate call. The weak delegate is locked once at the
 * start, which keeps it alive until the call returns.
 */
#include "baseline-scanner/BaselineReverseMessage.h"

namespace qm::scanner {

void BaselineReverseMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    const auto delegate = delegate_.wrappedValue().lock();
    if (method.selector == "applicationPolicyUpdatedWithReply:") {
        if (delegate) delegate->applicationPolicyUpdated();
    } else if (method.selector == "maintenanceModeUpdatedWithReply:") {
        if (delegate) delegate->maintenanceModeUpdated();
    } else if (method.selector == "apiServersUpdatedWithApiServersJson:withReply:") {
        if (delegate) delegate->apiServersUpdated(arguments.string(0));
    } else {
        // An unknown selector ends here without a reply.
        return;
    }
    reply();
}

}  // namespace qm::scanner
