/*
 * Sends the agent's notices and one question to the main application, and passes the loss or
 * interruption of the link to a weakly held delegate. The notices go through sendOrLog, which
 * discards the reply and logs a line when nothing could be sent. getCustomApiServer instead blocks
 * its caller on a future that the reply handler or the error handler fills.
 */
#include "agent/core/AppCommunication.h"

#include <future>

#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/PeerLinkDown.h"

namespace qm {
namespace {

const std::string& protocol() {
    return AgentMessageProtocols::appReverse().protocolName();
}

}  // namespace

AppCommunication::AppCommunication(std::shared_ptr<const ConsoleUserProvider> consoleUser)
    : consoleUser_(std::move(consoleUser)) {}

void AppCommunication::connectionInvalidated() {
    // The locked pointer keeps the delegate alive during the call; when it is unset or already
    // destroyed, the event is dropped.
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->appConnectionLost();
}

void AppCommunication::connectionInterrupted() {
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->appConnectionInterrupted();
}

bool AppCommunication::sendOrLog(const std::string& selector, std::vector<XPCValue> arguments,
                                 const std::string& downLine) {
    // Both handlers are empty, so true means only that send took the message: a later delivery
    // error goes unnoticed here.
    if (send(
            protocol(), selector, std::move(arguments), [](const XPCArguments&) {}, [](const XPCError&) {}))
        return true;
    logPeerLinkDown(*consoleUser_, downLine);
    return false;
}

void AppCommunication::fullDiskAccessRequired() {
    sendOrLog("fullDiskAccessRequiredWithReply:", {},
              "App Communication: Cannot send Full Disk Access required message. Service is not initialized");
}

void AppCommunication::endpointSecurityInitialized() {
    // Held across the check, the send and the update, so two callers at once cannot both find the
    // connection untold and both send.
    const std::lock_guard told(endpointSecurityNoticeMutex_);
    const auto connection = xpcConnection();
    // Compares connection objects, so a new connection is told again. With no connection the check
    // is passed over, and sendOrLog logs the link as down.
    if (connection && endpointSecurityToldOn_.lock() == connection) return;
    // Recorded only after a successful send, so a failed one leaves the next call free to try
    // again.
    if (sendOrLog("endpointSecurityInitializedWithReply:", {},
                  "App Communication: Cannot send Endpoint Security Started message. Service is not "
                  "initialized"))
        endpointSecurityToldOn_ = connection;
}

std::optional<std::string> AppCommunication::getCustomApiServer() {
    // A promise cannot be copied, so both handlers share this one through the pointer.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = answer->get_future();
    const bool sent = send(
        protocol(), "getCustomApiServerWithReply:", {},
        [answer](const XPCArguments& reply) { answer->set_value(reply.nullableString(0)); },
        [answer](const XPCError&) { answer->set_value(std::nullopt); });
    if (!sent) {
        logPeerLinkDown(*consoleUser_,
                        "App Communication: Cannot send get custom api server. Service is not initialized");
        return std::nullopt;
    }
    // Waits with no time limit until a handler runs, so this must not be called on a thread that
    // the handlers themselves need.
    return result.get();
}

void AppCommunication::groupKeyRequired() {
    sendOrLog("groupKeyRequiredWithReply:", {},
              "App Communication: Cannot send group key required request. Service is not initialized");
}

void AppCommunication::showDebugOptions(bool show) {
    sendOrLog("showDebugOptions:withReply:", {show},
              "App Communication: Cannot send show debug options request. Service is not initialized");
}

void AppCommunication::systemInfoLogsSaved(bool success) {
    sendOrLog("systemInfoLogsSaved:withReply:", {success},
              "App Communication: Cannot send system info logs saved request. Service is not initialized");
}

void AppCommunication::realtimeUnifiedAuditReceived(XPCData events) {
    sendOrLog(
        "realtimeUnifiedAuditReceived:withReply:", {std::move(events)},
        "App Communication: Cannot send realtime unified audit received request. Service is not initialized");
}

}  // namespace qm
