/*
 * Tells the baseline scanner about changes and passes connection events to a weakly held delegate.
 * The API server list travels whole as one JSON string, while the policy and maintenance notices
 * carry no data. Replies, errors and the result of send are all disregarded, so a caller learns
 * nothing about delivery.
 */
#include "agent/core/BaselineScannerCommunication.h"

#include <nlohmann/json.hpp>

#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm {
namespace {

const std::string& scannerProtocol() {
    return AgentMessageProtocols::baselineScannerReverse().protocolName();
}

void ignoreScannerReply(const XPCArguments&) {}
void ignoreScannerError(const XPCError&) {}

}  // namespace

void BaselineScannerCommunication::connectionInvalidated() {
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->baselineScannerConnectionLost();
}

void BaselineScannerCommunication::connectionInterrupted() {
    if (const auto delegate = delegate_.wrappedValue().lock())
        delegate->baselineScannerConnectionInterrupted();
}

void BaselineScannerCommunication::apiServersUpdated(const std::vector<QMApiServer>& apiServers) {
    std::string json;
    // dump() throws on a string that is not valid UTF-8; the catch keeps that from the caller, and
    // no message is sent.
    try {
        // Starting from an explicit array makes an empty server list encode as [] and not as null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& server : apiServers) list.push_back(server.toJSON());
        json = list.dump();
    } catch (const std::exception&) {
        Logger::shared()->error("Communication: Cannot encode Api Servers JSON");
        return;
    }
    send(scannerProtocol(), "apiServersUpdatedWithApiServersJson:withReply:", {std::move(json)},
         ignoreScannerReply, ignoreScannerError);
}

void BaselineScannerCommunication::applicationPolicyUpdated() {
    send(scannerProtocol(), "applicationPolicyUpdatedWithReply:", {}, ignoreScannerReply, ignoreScannerError);
}

void BaselineScannerCommunication::maintenanceModeUpdated() {
    send(scannerProtocol(), "maintenanceModeUpdatedWithReply:", {}, ignoreScannerReply, ignoreScannerError);
}

}  // namespace qm
