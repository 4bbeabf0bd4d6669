/*
 * Matches an incoming call by its selector string and replies with one value, true unless a living
 * delegate decides otherwise.
 */
#include "health-service/HealthServiceReverseMessage.h"

namespace qm::healthservice {

void HealthServiceReverseMessage::invoke(const XPCMethod& method, const XPCArguments& arguments,
                                         XPCReply reply) {
    if (method.selector != "handshakeWithAgentPid:withReply:") return;
    bool allowed = true;
    if (const auto delegate = delegate_.wrappedValue().lock())
        allowed = delegate->handshake(arguments.int32(0));
    reply({allowed});
}

}  // namespace qm::healthservice
