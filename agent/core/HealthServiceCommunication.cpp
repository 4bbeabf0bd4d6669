/*
 * Asks the health service whether the agent may start, and passes connection events to a weakly
 * held delegate. HealthServiceHelper stores the handshake's answer and then wakes the start that
 * waits for it.
 */
#include "agent/core/HealthServiceCommunication.h"

#include <future>

#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm {

void HealthServiceCommunication::connectionInvalidated() {
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->healthServiceConnectionLost();
}

void HealthServiceCommunication::connectionInterrupted() {
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->healthServiceConnectionInterrupted();
}

bool HealthServiceCommunication::handshake(pid_t agentPid) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    const bool sent = send(
        AgentMessageProtocols::healthServiceReverse().protocolName(),
        "handshakeWithAgentPid:withReply:", {static_cast<std::int32_t>(agentPid)},
        [answer](const XPCArguments& reply) { answer->set_value(reply.boolean(0)); },
        [answer](const XPCError&) { answer->set_value(true); });
    if (!sent) {
        Logger::shared()->error(
            "Health Service Communication: Cannot send handshake message. Service is not initialized.");
        return true;
    }
    // Blocks with no time limit of its own. HealthServiceHelper calls it on a background queue,
    // while the start waits elsewhere with a deadline.
    return result.get();
}

}  // namespace qm
