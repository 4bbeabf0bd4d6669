#include "agent/core/HealthServiceMessage.h"

namespace qm {

void HealthServiceMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    if (method.selector != "reverseEndpointWithEndpoint:withReply:") return;
    // Answered first, so the peer hears back before its link comes up.
    reply();
    if (const auto service = healthServiceDelegate_.wrappedValue().lock())
        service->connectHealthService(arguments.endpoint(0));
}

}  // namespace qm
