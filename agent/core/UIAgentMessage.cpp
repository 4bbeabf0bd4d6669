#include "agent/core/UIAgentMessage.h"

#include "agent/core/PeerRequestGate.h"

namespace qm {

QMPolicyActionId UIAgentMessage::doNotShowActionId(std::int64_t code) {
    if (code < 0 || code > 6) return QMPolicyActionId::permit;
    return static_cast<QMPolicyActionId>(code);
}

QMEventActionType UIAgentMessage::doNotShowActionType(std::int64_t code) {
    for (const auto& entry : QMCodeTraits<QMEventActionType>::entries)
        if (entry.code == code) return entry.value;
    return QMEventActionType::none;
}

void UIAgentMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    const auto& selector = method.selector;
    const auto application = communicationDelegate_.wrappedValue().lock();

    if (selector == "reverseEndpointWithEndpoint:withReply:") {
        // Answered first, so the peer hears back before its link comes up.
        reply();
        if (const auto service = uiAgentMessageDelegate_.wrappedValue().lock())
            service->connectUIAgent(arguments.endpoint(0), currentPeerCredentials());
    } else if (selector == "saveSettingsWithSettings:withReply:") {
        if (application) application->saveUIAgentSettings(arguments.data(0), currentPeerCredentials());
        reply();
    } else if (selector == "updateQuillmarkAppWithUpdateFilePath:withReply:") {
        // Either form installs only the update the server offers, newer or
        // older. Root's or an administrator's first form then stops the
        // agent (without ending the process) once another version is in
        // place, and still replies. A standard user's is the second form: a
        // stop for good is not his to make, and the application's stop for
        // the update pauses enforcement instead. An update refused or failed
        // changes nothing, and neither does the installed version again:
        // enforcement goes on.
        if (!application) return reply({false});
        const auto requester = currentPeerCredentials();
        const bool rootOrAdministrator = application->isRootOrAdministrator(requester);
        const auto outcome = application->updateApplication(arguments.string(0), requester);
        if (rootOrAdministrator && outcome == ApplicationUpdateOutcome::installed)
            application->stopAgent(false);
        reply({outcome != ApplicationUpdateOutcome::failed});
    } else if (selector == "updateQuillmarkAppV2WithUpdateFilePath:withReply:") {
        reply({application && application->updateApplication(arguments.string(0), currentPeerCredentials()) !=
                                  ApplicationUpdateOutcome::failed});
    } else if (selector == "getNotificationsRefreshTimeWithReply:") {
        reply({application ? application->currentRefreshInterval() : 30.0});
    } else if (selector == "doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:") {
        if (application)
            // The entry is the asking user's, whatever user name it sends.
            application->addDoNotShow(arguments.string(0), currentPeerCredentials(),
                                      doNotShowActionId(arguments.int64(2)),
                                      doNotShowActionType(arguments.int64(3)), arguments.string(4));
        reply();
    } else if (selector == "removeDoNotShowForFileWithFilePath:withReply:") {
        // The asking user's entries only.
        if (application) application->removeDoNotShow(arguments.string(0), currentPeerCredentials());
        reply();
    }
}

}  // namespace qm
