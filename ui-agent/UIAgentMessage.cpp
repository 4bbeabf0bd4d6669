/*
 * Turns the agent's XPC calls into work for the UI agent by comparing the selector text with a
 * chain of known commands. Check-in data, server lists and the two refresh commands are handled on
 * the calling queue, while work that shows something is queued with its own copy of the payload
 * and a strong reference to the delegate. The delegate is locked once per call, and its hub is
 * asked for only at the moment it is needed, since either may be absent. Control then falls
 * through to a single reply, which therefore does not wait for queued UI work.
 */
#include "ui-agent/UIAgentMessage.h"

#include <string_view>

#include "shared/base/Logger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/server/QMServerFinder.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {
namespace {

// The view borrows the bytes and copies nothing, so it is valid only while the given data lives.
// The decoder below uses it within one call.
std::string_view bytesOf(const XPCData& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A file information payload; none after the error line `failureLine` + the
// decoder's description.
std::optional<NotificationFileInfo> decodeFileInfo(const XPCData& data, const std::string& failureLine) {
    try {
        return decodeWithFullErrorDescription<NotificationFileInfo>(bytesOf(data));
    } catch (const JSONDecoderError& error) {
        // The two texts are joined without a separator, so a failure line has to end with its own
        // space.
        Logger::shared()->error(failureLine + error.what());
        return std::nullopt;
    }
}

}  // namespace

UIAgentMessage::UIAgentMessage(DispatchQueue uiQueue) : uiQueue_(std::move(uiQueue)) {}

// Arguments are read by their position in the selector, so index 2 of the check-in command is the
// part labelled apiServersJson. An unknown selector matches no branch, does nothing and is still
// answered. Decoding errors are caught inside the branches because one that escaped would skip the
// reply at the end.
void UIAgentMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    const std::string& selector = method.selector;
    // Locking once gives the whole call one view of the delegate, even if setDelegate runs
    // meanwhile. The closures below copy this pointer, which keeps the delegate alive until the UI
    // queue has run them.
    const auto delegate = delegate_.wrappedValue().lock();
    // Capturing this is enough here because the helper itself is called only during invoke. The
    // work passed to it runs later, so it must own what it uses and must not refer to the
    // arguments.
    const auto onUIQueue = [this](auto work) { uiQueue_.async(std::move(work)); };

    if (selector ==
        "saveCheckinDataWithComputerId:authKey:apiServersJson:customApiServer:updatePath:updateHash:"
        "requestEmail:withReply:") {
        // A server list that does not decode counts as none, without a line.
        std::vector<QMApiServer> apiServers;
        // The list is decoded apart from the other values so that a bad one does not lose the
        // check-in: the delegate still gets the ids, paths and hash with an empty list.
        try {
            apiServers = decodeWithFullErrorDescription<std::vector<QMApiServer>>(arguments.string(2));
        } catch (const JSONDecoderError&) {
            apiServers.clear();
        }
        if (delegate)
            delegate->saveCheckinData(arguments.string(0), arguments.string(1), apiServers,
                                      arguments.string(3), arguments.string(4), arguments.string(5),
                                      arguments.string(6));
    } else if (selector == "saveCustomApiServer:withReply:") {
        // Reaches the storage whether or not the application is up yet.
        SessionStorage::shared()->setCustomApiServer(arguments.string(0));
    } else if (selector == "saveApiServersWithApiServersJson:withReply:") {
        // Decoding comes before the delegate is looked at, so a bad list is logged even while
        // there is no delegate. A good list is stored only when there is one.
        try {
            const auto apiServers =
                decodeWithFullErrorDescription<std::vector<QMApiServer>>(arguments.string(0));
            if (delegate) {
                const auto storage = SessionStorage::shared();
                // The finder must take the new list before it is asked for entry 0, or the storage
                // would get a server of the previous list. With b.example at cost 2 and a.example
                // at cost 1, the stored server becomes a.example.
                storage->serverFinder()->updateApiServers(apiServers);
                storage->setApiServer(storage->serverFinder()->getAPIServer(0));
            }
        } catch (const JSONDecoderError&) {
            Logger::shared()->error("Cannot decode API Servers message");
        }
    } else if (selector == "applicationPolicyUpdateFinishedWithReply:") {
        if (delegate) {
            Logger::shared()->info("UIAgent: Application policies updated");
            // This runs on the calling queue and not on the UI queue, so the hub must accept the
            // call there.
            if (const auto hub = delegate->appControlManager()) hub->refreshApprovedNotifications();
        }
    } else if (selector == "checkForUpdateWithReply:") {
        if (delegate) {
            Logger::shared()->info("UIAgent: Check for update command recevied from Quillmark Agent");
            if (const auto hub = delegate->appControlManager()) hub->restartUpdateManager();
        }
    } else if (selector == "showRequestAccessWindowWithBlockedData:withReply:") {
        if (delegate) {
            // Decoding happens before the hand-over, so a bad payload leaves its log line and
            // queues nothing. Without a delegate the payload is not decoded at all, and no line
            // appears.
            if (auto fileInfo = decodeFileInfo(
                    arguments.data(0), "UIAgent: Cannot convert file info for Request Access window. ")) {
                onUIQueue([delegate, fileInfo = std::move(*fileInfo)] {
                    // The hub is looked up when the work runs, so one that was created after the
                    // command arrived is still found.
                    if (const auto hub = delegate->appControlManager())
                        hub->showRequestAccessWindow(fileInfo, accessTypeFor(fileInfo));
                });
            }
        }
    } else if (selector == "showBlockedNotificationWithInfoData:isDir:withReply:") {
        // The flag is not read: the file information's own isDirectory counts.
        if (delegate) {
            // The raw bytes are copied into the closure because the hub decodes them itself, after
            // this call may have returned.
            onUIQueue([delegate, infoData = arguments.data(0)] {
                if (const auto hub = delegate->appControlManager()) hub->showBlockedNotification(infoData);
            });
        }
    } else if (selector == "showRequestElevationNotificationWithBlockedData:withReply:" ||
               selector == "showApplicationElevatedNotificationWithAllowedData:withReply:") {
        // Both elevation commands share one path. This flag picks the failure line here and the
        // notification later on the UI queue.
        const bool request = selector == "showRequestElevationNotificationWithBlockedData:withReply:";
        if (delegate) {
            if (auto fileInfo = decodeFileInfo(
                    arguments.data(0),
                    request ? "UIAgent: Cannot convert blocked file for blocked notification. "
                            : "UIAgent: Cannot convert blocked file for allowed notification. ")) {
                onUIQueue([delegate, request, fileInfo = std::move(*fileInfo)] {
                    const auto hub = delegate->appControlManager();
                    // The hub and its notifications manager can each be missing, and in both cases
                    // the notification is dropped without a line.
                    const auto notifications = hub ? hub->notificationsManager() : nullptr;
                    if (!notifications) return;
                    if (request)
                        notifications->showRequestElevationNotification(fileInfo);
                    else
                        notifications->showElevationAllowedNotification(fileInfo);
                });
            }
        }
    } else if (selector == "showMaintenanceModesWithMaintenanceModesJson:withReply:") {
        try {
            // As with the server list, a decoding failure is logged with or without a delegate.
            auto modes = decodeWithFullErrorDescription<std::vector<MaintenanceMode>>(arguments.string(0));
            if (delegate)
                onUIQueue([delegate, modes = std::move(modes)] { delegate->showMaintenanceModes(modes); });
        } catch (const JSONDecoderError&) {
            Logger::shared()->error("Cannot decode maintenance modes message");
        }
    } else if (selector == "showFatalErrorAgentMessageWithReply:") {
        if (delegate) onUIQueue([delegate] { delegate->showFatalErrorAgentMessage(); });
    } else if (selector == "stopMaintenanceModeWithMaintenanceModeId:withReply:") {
        if (delegate)
            onUIQueue(
                [delegate, identifier = arguments.string(0)] { delegate->stopMaintenanceMode(identifier); });
    }
    // Each branch ends here, including those that found no delegate or could not decode. The reply
    // says that the command was taken, not that anything was shown; the return further up leaves
    // only its closure.
    reply();
}

}  // namespace qm::uiagent
