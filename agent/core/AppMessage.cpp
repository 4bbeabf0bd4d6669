/*
 * Routes each message from the main application by its selector string. Endpoints and
 * request-access data go to the message service after the reply; the other messages go to the
 * Application, and their reply follows its call. Commands without a result are acknowledged even
 * when the Application is gone. A new message needs its own branch here, because a selector that
 * matches none gets no reply.
 */
#include "agent/core/AppMessage.h"

#include "agent/core/PeerRequestGate.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/base/Logger.h"

namespace qm {

void AppMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    const auto& selector = method.selector;
    // Locked once for the whole call: the Application stays alive until the branch ends, and a
    // null pointer here is what the branches test for.
    const auto application = communicationDelegate_.wrappedValue().lock();

    if (selector == "reverseEndpointWithEndpoint:withReply:") {
        // Answered first, so the peer hears back before its link comes up.
        reply();
        if (const auto service = appMessageDelegate_.wrappedValue().lock())
            service->connectApp(arguments.endpoint(0), currentPeerCredentials());
    } else if (selector == "showRequestAccessWindowWithBlockedData:withReply:") {
        // Answered before the service is looked up, so the reply is the same whether or not the
        // window request could be forwarded.
        reply();
        if (const auto service = appMessageDelegate_.wrappedValue().lock())
            service->forwardRequestAccessWindow(arguments.data(0));
    } else if (selector == "stopBaselineScanWithReply:") {
        if (application) application->stopBaselineScan();
        reply();
    } else if (selector == "saveSettingsWithSettings:withReply:") {
        // The caller's identity is taken from currentPeerCredentials(), not from anything in the
        // message.
        if (application) application->saveApplicationSettings(arguments.data(0), currentPeerCredentials());
        reply();
    } else if (selector == "loadSettingsWithReply:") {
        // Stays empty both when the Application is gone and when it has no settings to give;
        // either way the reply is an empty XPCData, so the sender cannot tell the two apart.
        std::optional<XPCData> settings;
        if (application) settings = application->loadApplicationSettings(currentPeerCredentials());
        reply({settings.value_or(XPCData())});
    } else if (selector == "installComponentsWithReply:") {
        // The && stops at a null pointer, so a missing Application answers false without a call.
        reply({application && application->installComponents()});
    } else if (selector == "saveSystemLogsWithReply:") {
        reply({application && application->saveSystemLogs()});
    } else if (selector == "setComputerInfoWithComputerId:authKey:withReply:") {
        const auto computerId = arguments.string(0);
        const auto authKey = arguments.string(1);
        // The key itself never reaches a log line.
        Logger::shared()->debug("Agent: Computer info received computerId: " + computerId +
                                ", authKey: " + (authKey.empty() ? "absent" : "present"));
        // The identifier and key are set before monitoring starts, so monitoring never begins
        // ahead of them.
        if (application) {
            application->setComputerRegisterInfo(computerId, authKey);
            application->startMonitoring();
        }
        reply();
    } else if (selector == "isUninstallAllowedWithReply:") {
        // The first value is true whenever the Application is there; its silent-uninstall answer
        // changes only the second. With silent uninstall refused the reply is {true, false}, and
        // with no Application {false, false}.
        if (application)
            reply({true, application->isSilentUninstallAllowed()});
        else
            reply({false, false});
    } else if (selector == "prepareUninstallProcessWithEnableElevationForSilentUninstall:withReply:") {
        if (application) application->prepareUninstallProcess(arguments.boolean(0));
        reply();
    } else if (selector == "stopForUninstall:withReply:") {
        // The scan is stopped first, then the agent, and the clean-up runs last and only when the
        // sender's flag is true. The reply is true in every case, also without an Application.
        if (application) {
            application->stopBaselineScan();
            application->stopForUninstall(currentPeerCredentials());
            if (arguments.boolean(0)) application->cleanUpForUninstall();
        }
        reply({true});
    } else if (selector == "uninstallFailedWithReply:") {
        if (application) application->uninstallFailed(currentPeerCredentials());
        reply();
    } else if (selector == "resetBlockedItemsHistoryWithReply:") {
        if (application) application->resetBlockedItemsHistory(currentPeerCredentials());
        reply();
    } else if (selector == "rapidCheckinWithReply:") {
        // The Application schedules the check-in on the main queue.
        if (application) application->rapidCheckin();
        reply();
    } else if (selector == "blockedFilesListWithReply:") {
        reply(
            {application ? application->blockedFilesList(currentPeerCredentials()) : std::vector<XPCData>{}});
    } else if (selector == "stopForUpdateWithAppPid:withReply:") {
        // Returns here because the call below uses the pointer unchecked, and so that the reply is
        // given only once.
        if (!application) {
            Logger::shared()->error("Agent: Stop for update failed. Communication delegate is nil");
            reply({false});
            return;
        }
        // The asking process is the one the kernel recorded, whatever
        // process identifier it sends.
        reply({application->stopForUpdate(currentPeerCredentials())});
    } else if (selector == "startRealtimeUnifiedAuditWithReply:") {
        if (application) application->startRealtimeUnifiedAudit();
        reply();
    } else if (selector == "stopRealtimeUnifiedAuditWithReply:") {
        if (application) application->stopRealtimeUnifiedAudit();
        reply();
    }
}

}  // namespace qm
