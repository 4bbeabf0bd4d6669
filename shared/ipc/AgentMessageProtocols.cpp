/*
 * Builds the tables that fix the message contract between the agent and its peers, one for each
 * protocol. An entry gives a selector, the types of its arguments and the types of its reply
 * values. The reply block itself is not listed, so every selector has one colon more than it has
 * argument types. Each function builds its table on the first call, in a static local whose
 * initialisation is thread-safe, and returns the same reference from then on. The two bounds at
 * the end of a table limit a call and its reply, in that order.
 */
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm {
namespace {

using T = XPCType;

// Each protocol's bounds are its largest real frames with room: a message
// carries user names, paths, an endpoint or a settings blob, except the
// application's blocked-files reply and the realtime audit batches and
// check-in data sent to the peers. A reader drops a peer that sends more.

}  // namespace

// The reply bound, 32u << 20 or 32 MiB, is far above the 1 MiB for calls because
// blockedFilesListWithReply: answers with a whole array of data blobs. An empty last list means a
// reply without values, as for saveSettings, whose selector has two colons and one argument type.
// isUninstallAllowedWithReply: answers with two booleans, which only their order tells apart.
const XPCInterface& AgentMessageProtocols::appV2() {
    // ESAppMessageProtocol in declaration order, then the four of its second version.
    static const XPCInterface interface(
        "ESAppMessageProtocolV2",
        {
            {"stopBaselineScanWithReply:", {}, {}},
            {"saveSettingsWithSettings:withReply:", {T::data}, {}},
            {"loadSettingsWithReply:", {}, {T::data}},
            {"reverseEndpointWithEndpoint:withReply:", {T::endpoint}, {}},
            {"installComponentsWithReply:", {}, {T::boolean}},
            {"saveSystemLogsWithReply:", {}, {T::boolean}},
            {"setComputerInfoWithComputerId:authKey:withReply:", {T::string, T::string}, {}},
            {"isUninstallAllowedWithReply:", {}, {T::boolean, T::boolean}},
            {"prepareUninstallProcessWithEnableElevationForSilentUninstall:withReply:", {T::boolean}, {}},
            {"stopForUninstall:withReply:", {T::boolean}, {T::boolean}},
            {"showRequestAccessWindowWithBlockedData:withReply:", {T::data}, {}},
            {"resetBlockedItemsHistoryWithReply:", {}, {}},
            {"rapidCheckinWithReply:", {}, {}},
            {"blockedFilesListWithReply:", {}, {T::dataArray}},
            {"stopForUpdateWithAppPid:withReply:", {T::int32}, {T::boolean}},
            {"startRealtimeUnifiedAuditWithReply:", {}, {}},
            {"stopRealtimeUnifiedAuditWithReply:", {}, {}},
            // Said by the uninstall command when the extension's removal failed
            // after the agent stopped for it.
            {"uninstallFailedWithReply:", {}, {}},
        },
        XPCMessageBounds{1u << 20, 32u << 20});
    return interface;
}

// doNotShowFile shows how a selector and its types line up: six colons, five arguments and the
// reply. Its types follow the selector's parts, so path, username and processPath are strings and
// the two action values between them are 64-bit integers. Both update selectors take a path and
// answer with a boolean, and they stay separate entries because the selector is part of the
// contract.
const XPCInterface& AgentMessageProtocols::uiAgentV2() {
    static const XPCInterface interface(
        "ESUIAgentMessageProtocolV2",
        {
            {"saveSettingsWithSettings:withReply:", {T::data}, {}},
            {"reverseEndpointWithEndpoint:withReply:", {T::endpoint}, {}},
            {"updateQuillmarkAppWithUpdateFilePath:withReply:", {T::string}, {T::boolean}},
            {"getNotificationsRefreshTimeWithReply:", {}, {T::floatingPoint}},
            {"doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:",
             {T::string, T::string, T::int64, T::int64, T::string},
             {}},
            {"removeDoNotShowForFileWithFilePath:withReply:", {T::string}, {}},
            {"updateQuillmarkAppV2WithUpdateFilePath:withReply:", {T::string}, {T::boolean}},
        },
        XPCMessageBounds{256u << 10, 64u << 10});
    return interface;
}

// The 64-bit integer that opens the elevation reply carries an AuthorizationStatus code: 0
// allowed, 1 denied, 2 ignored. The strings in both replies are nullable, so a reply that lacks
// them still fits its declared shape.
const XPCInterface& AgentMessageProtocols::authPlugin() {
    static const XPCInterface interface(
        "ESAuthPluginMessageProtocol",
        {
            {"isElevationAllowedWithUsername:processPath:pid:withReply:",
             {T::string, T::string, T::int32},
             {T::int64, T::nullableString, T::nullableString}},
            {"getAdminCredentialsWithReply:", {}, {T::nullableString, T::nullableString}},
        },
        XPCMessageBounds{64u << 10, 64u << 10});
    return interface;
}

// Takes a boolean where the plugin's call takes a process path and a pid, and answers with the
// status code alone, with no strings after it. The two selectors begin alike but are different
// messages.
const XPCInterface& AgentMessageProtocols::authModule() {
    static const XPCInterface interface(
        "ESAuthModuleMessageProtocol",
        {
            {"isElevationAllowedWithUsername:isSudoProcess:withReply:", {T::string, T::boolean}, {T::int64}},
        },
        XPCMessageBounds{16u << 10, 16u << 10});
    return interface;
}

// The peer's one call hands over an endpoint, through which the agent can reach the peer's own
// listener. The calls made in that direction are in healthServiceReverse().
const XPCInterface& AgentMessageProtocols::healthService() {
    static const XPCInterface interface("ESHealthServiceMessageProtocol",
                                        {
                                            {"reverseEndpointWithEndpoint:withReply:", {T::endpoint}, {}},
                                        },
                                        XPCMessageBounds{16u << 10, 16u << 10});
    return interface;
}

// Both calls get a reply without values, which tells the scanner no more than that the call was
// answered. 16u << 10, or 16 KiB, is enough since neither carries more than an endpoint.
const XPCInterface& AgentMessageProtocols::baselineScanner() {
    static const XPCInterface interface("ESBaselineScannerMessageProtocol",
                                        {
                                            {"reverseEndpointWithEndpoint:withReply:", {T::endpoint}, {}},
                                            {"scanCompletedWithReply:", {}, {}},
                                        },
                                        XPCMessageBounds{16u << 10, 16u << 10});
    return interface;
}

// The bounds are the other way round from appV2(): 16 MiB for calls, because
// realtimeUnifiedAuditReceived brings batches of audit data, and 64 KiB for replies, of which the
// largest is one string. That string is nullable, so the application can answer that it has no
// custom server.
const XPCInterface& AgentMessageProtocols::appReverse() {
    static const XPCInterface interface("AppReverseMessageProtocol",
                                        {
                                            {"fullDiskAccessRequiredWithReply:", {}, {}},
                                            {"endpointSecurityInitializedWithReply:", {}, {}},
                                            {"getCustomApiServerWithReply:", {}, {T::nullableString}},
                                            {"groupKeyRequiredWithReply:", {}, {}},
                                            {"showDebugOptions:withReply:", {T::boolean}, {}},
                                            {"systemInfoLogsSaved:withReply:", {T::boolean}, {}},
                                            {"realtimeUnifiedAuditReceived:withReply:", {T::data}, {}},
                                        },
                                        XPCMessageBounds{16u << 20, 64u << 10});
    return interface;
}

// The check-in selector is written as two adjacent literals that the compiler joins into one name.
// Its seven arguments are all strings, so the declared types cannot reveal two of them swapped:
// sender and receiver must both keep the order of the selector. The 4 MiB call bound leaves room
// for this data, while no reply here carries a value.
const XPCInterface& AgentMessageProtocols::uiAgentReverse() {
    static const XPCInterface interface(
        "UIAgentReverseMessageProtocol",
        {
            {"showRequestAccessWindowWithBlockedData:withReply:", {T::data}, {}},
            {"showBlockedNotificationWithInfoData:isDir:withReply:", {T::data, T::boolean}, {}},
            {"showRequestElevationNotificationWithBlockedData:withReply:", {T::data}, {}},
            {"showApplicationElevatedNotificationWithAllowedData:withReply:", {T::data}, {}},
            {"saveCustomApiServer:withReply:", {T::string}, {}},
            {"saveCheckinDataWithComputerId:authKey:apiServersJson:customApiServer:updatePath:updateHash:"
             "requestEmail:withReply:",
             {T::string, T::string, T::string, T::string, T::string, T::string, T::string},
             {}},
            {"checkForUpdateWithReply:", {}, {}},
            {"applicationPolicyUpdateFinishedWithReply:", {}, {}},
            {"showMaintenanceModesWithMaintenanceModesJson:withReply:", {T::string}, {}},
            {"stopMaintenanceModeWithMaintenanceModeId:withReply:", {T::string}, {}},
            {"showFatalErrorAgentMessageWithReply:", {}, {}},
            {"saveApiServersWithApiServersJson:withReply:", {T::string}, {}},
        },
        XPCMessageBounds{4u << 20, 64u << 10});
    return interface;
}

// Only the first call carries data, a JSON string, and the 1 MiB bound is there for it. The other
// two merely announce a change.
const XPCInterface& AgentMessageProtocols::baselineScannerReverse() {
    static const XPCInterface interface(
        "BaselineScannerReverseMessageProtocol",
        {
            {"apiServersUpdatedWithApiServersJson:withReply:", {T::string}, {}},
            {"applicationPolicyUpdatedWithReply:", {}, {}},
            {"maintenanceModeUpdatedWithReply:", {}, {}},
        },
        XPCMessageBounds{1u << 20, 16u << 10});
    return interface;
}

// The agent's pid travels as a 32-bit integer, the width of pid_t, and the peer answers the
// handshake with a boolean.
const XPCInterface& AgentMessageProtocols::healthServiceReverse() {
    static const XPCInterface interface("HealthServiceReverseMessageProtocol",
                                        {
                                            {"handshakeWithAgentPid:withReply:", {T::int32}, {T::boolean}},
                                        },
                                        XPCMessageBounds{16u << 10, 16u << 10});
    return interface;
}

}  // namespace qm
