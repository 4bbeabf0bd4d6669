#include "agent/core/BaselineScannerMessage.h"

namespace qm {

void BaselineScannerMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    if (method.selector == "reverseEndpointWithEndpoint:withReply:") {
        // Answered first, so the peer hears back before its link comes up.
        reply();
        if (const auto service = baselineMessageDelegate_.wrappedValue().lock())
            service->connectBaselineScanner(arguments.endpoint(0));
    } else if (method.selector == "scanCompletedWithReply:") {
        if (const auto application = communicationDelegate_.wrappedValue().lock())
            application->scanCompleted();
        reply();
    }
}

}  // namespace qm
