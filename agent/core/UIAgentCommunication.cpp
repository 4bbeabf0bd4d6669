/*
 * Sends the agent's messages to the UI agent, each as a selector with its arguments, and drops
 * replies and errors. Most methods end in sendOrLog(), which reports a message that could not be
 * sent through logPeerLinkDown(). Records are turned into JSON before that, and each method
 * decides whether a failed encoding stops the message. In the other direction, the two connection
 * callbacks pass the loss or interruption of the link to a delegate that is held weakly.
 */
#include "agent/core/UIAgentCommunication.h"

#include <nlohmann/json.hpp>

#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/PeerLinkDown.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm {
namespace {

const std::string& uiAgentProtocol() {
    return AgentMessageProtocols::uiAgentReverse().protocolName();
}

// The selectors all end in a reply, so send() is given handlers even though nothing is done with
// the answer. A failure reported to ignoreError() leaves no trace here.
void ignoreReply(const XPCArguments&) {}
void ignoreError(const XPCError&) {}

// Throws when a text of the records is not UTF-8.
template <class Record>
std::string encodeList(const std::vector<Record>& records) {
    // Starts as an array so that no records give "[]"; a default JSON value would be written as
    // "null". The ordered type keeps each record's fields in the order toJSON() added them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& record : records) list.push_back(record.toJSON());
    return list.dump();
}

}  // namespace

// The provider is dereferenced whenever a message finds the link down, so it must not be null.
UIAgentCommunication::UIAgentCommunication(std::shared_ptr<const ConsoleUserProvider> consoleUser)
    : consoleUser_(std::move(consoleUser)) {}

// lock() keeps the delegate alive for the length of the call. With no delegate set, or one already
// destroyed, the event is dropped.
void UIAgentCommunication::connectionInvalidated() {
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->uiAgentConnectionLost();
}

void UIAgentCommunication::connectionInterrupted() {
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->uiAgentConnectionInterrupted();
}

// Tries once: a message that cannot be sent is logged and lost, not kept for when the link
// returns. The arguments must match the selector's parts in number and order, leaving out the
// reply.
void UIAgentCommunication::sendOrLog(const std::string& selector, std::vector<XPCValue> arguments,
                                     const std::string& downLine) {
    if (!send(uiAgentProtocol(), selector, std::move(arguments), ignoreReply, ignoreError))
        logPeerLinkDown(*consoleUser_, downLine);
}

void UIAgentCommunication::showRequestAccessWindow(XPCData blockedData) {
    sendOrLog("showRequestAccessWindowWithBlockedData:withReply:", {std::move(blockedData)},
              "UI Agent Communication: Cannot send show request access window message. Service is not "
              "initialized.");
}

void UIAgentCommunication::showBlockedNotification(const NotificationFileInfo& info, bool isDirectory) {
    const std::string downLine =
        "UI Agent Communication: Cannot send access blocked message. Service is not initialized.";
    // Encoded only for a link that is up.
    if (!linkIsUp(uiAgentProtocol())) return logPeerLinkDown(*consoleUser_, downLine);
    std::string json;
    try {
        json = info.toJSON().dump();
    } catch (const std::exception& error) {
        // A notification that cannot be encoded is given up, since nothing would be left to show.
        Logger::shared()->error(
            "UI Agent Communication: Cannot encode info request to for sending to UI Agent. " +
            std::string(error.what()));
        return;
    }
    // The link can go down between the check above and this send, so the same line is passed again
    // for that case. The JSON travels as bytes here, while the lists below travel as text.
    sendOrLog("showBlockedNotificationWithInfoData:isDir:withReply:",
              {XPCData(json.begin(), json.end()), isDirectory}, downLine);
}

void UIAgentCommunication::showRequestElevationNotification(XPCData blockedData) {
    sendOrLog("showRequestElevationNotificationWithBlockedData:withReply:", {std::move(blockedData)},
              "UI Agent Communication: Cannot send request elevation message. Service is not initialized.");
}

void UIAgentCommunication::showApplicationElevatedNotification(XPCData allowedData) {
    sendOrLog(
        "showApplicationElevatedNotificationWithAllowedData:withReply:", {std::move(allowedData)},
        "UI Agent Communication: Cannot send application elevated message. Service is not initialized.");
}

void UIAgentCommunication::saveCustomApiServer(std::string customApiServer) {
    sendOrLog("saveCustomApiServer:withReply:", {std::move(customApiServer)},
              "UI Agent Communication: Cannot send custom api message. Service is not initialized.");
}

void UIAgentCommunication::saveCheckinData(std::string computerId, std::string authKey,
                                           const std::vector<QMApiServer>& apiServers,
                                           std::string customApiServer, std::string updatePath,
                                           std::string updateHash, std::string requestEmail) {
    std::string apiServersJson;
    // A failed encoding costs only the server list: the computer id, key and other values are
    // still sent. The empty text differs from the "[]" that an empty list gives.
    try {
        apiServersJson = encodeList(apiServers);
    } catch (const std::exception&) {
        apiServersJson.clear();
    }
    // Seven texts in the order of the selector's parts. They share one type, so the compiler would
    // not notice two of them swapped.
    sendOrLog(
        "saveCheckinDataWithComputerId:authKey:apiServersJson:customApiServer:updatePath:updateHash:"
        "requestEmail:withReply:",
        {std::move(computerId), std::move(authKey), std::move(apiServersJson), std::move(customApiServer),
         std::move(updatePath), std::move(updateHash), std::move(requestEmail)},
        "UI Agent Communication: Cannot send computer initial data message. Service is not initialized.");
}

void UIAgentCommunication::checkForUpdate() {
    sendOrLog("checkForUpdateWithReply:", {},
              "UI Agent Communication: Cannot send check for updates message. Service is not initialized.");
}

void UIAgentCommunication::applicationPolicyUpdateFinished() {
    sendOrLog("applicationPolicyUpdateFinishedWithReply:", {},
              "UI Agent Communication: Cannot send application policy update finished message. Service is "
              "not initialized.");
}

void UIAgentCommunication::showMaintenanceModes(const std::vector<MaintenanceMode>& maintenanceModes) {
    std::string json;
    // Here a failed encoding ends the call, unlike in saveCheckinData(), because the list is all
    // the message carries. An empty list is still sent, as "[]". Encoding comes before the link is
    // tried, so its error is logged even when the link is down.
    try {
        json = encodeList(maintenanceModes);
    } catch (const std::exception&) {
        Logger::shared()->error("UI Agent Communication: Cannot encode maintenance modes");
        return;
    }
    sendOrLog("showMaintenanceModesWithMaintenanceModesJson:withReply:", {std::move(json)},
              "UI Agent Communication: Cannot send maintenance modes. Service is not initialized.");
}

void UIAgentCommunication::stopMaintenanceMode(std::string maintenanceModeId) {
    sendOrLog("stopMaintenanceModeWithMaintenanceModeId:withReply:", {std::move(maintenanceModeId)},
              "UI Agent Communication: Cannot send stop maintenance mode. Service is not initialized.");
}

void UIAgentCommunication::showFatalErrorAgentMessage() {
    // Calls send() itself because sendOrLog() would hand the line to logPeerLinkDown() along with
    // the console user. Here a failed send goes straight to the logger as an error.
    if (!send(uiAgentProtocol(), "showFatalErrorAgentMessageWithReply:", {}, ignoreReply, ignoreError))
        Logger::shared()->error(
            "UI Agent Communication: Cannot send show fatal error Agent message. Service is not "
            "initialized.");
}

}  // namespace qm
