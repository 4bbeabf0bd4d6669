#include "agent/core/PeerRequestRules.h"

#include <algorithm>
#include <array>

namespace qm {
namespace {

using C = PeerRequestClass;
using A = PeerRequestAllowance;

// The main application runs as whichever user started it.
constexpr std::array appRules{
    // The scan learns the whole disk for every user.
    PeerRequestRule{"stopBaselineScanWithReply:", C::deviceChange},
    // The UI agent's version and build the application last saw.
    PeerRequestRule{"saveSettingsWithSettings:withReply:", C::ownBusiness},
    PeerRequestRule{"loadSettingsWithReply:", C::ownBusiness},
    // The link back; a second user's application never displaces the
    // console user's (the message service sees to it).
    PeerRequestRule{"reverseEndpointWithEndpoint:withReply:", C::ownBusiness},
    // Every user's application asks at its start; it takes no argument and
    // puts back only the job files the installed bundle carries and the
    // authentication components the agent's own configuration asks for.
    PeerRequestRule{"installComponentsWithReply:", C::ownBusiness},
    // The archive holds every user's logs and the stores: root's, or an
    // administrator's who authenticated for it (group membership alone is
    // not enough: any program the administrator runs would have them).
    PeerRequestRule{"saveSystemLogsWithReply:", C::deviceChange},
    // Every later server call would carry the identity given.
    PeerRequestRule{"setComputerInfoWithComputerId:authKey:withReply:", C::deviceChange,
                    A::firstRegistration},
    // The answer is the server's setting.
    PeerRequestRule{"isUninstallAllowedWithReply:", C::ownBusiness},
    PeerRequestRule{"prepareUninstallProcessWithEnableElevationForSilentUninstall:withReply:",
                    C::deviceChange, A::silentUninstall},
    PeerRequestRule{"stopForUninstall:withReply:", C::deviceChange, A::silentUninstall},
    // Shown by the UI agent at the link, in its user's session, and sent
    // with his name: another user's application does not ask it.
    PeerRequestRule{"showRequestAccessWindowWithBlockedData:withReply:", C::ownBusiness,
                    A::uiAgentLinkHolder},
    // Empties the device's blocked list and do-not-show entries of all users;
    // anyone else resets only his own, as he lists only his own.
    PeerRequestRule{"resetBlockedItemsHistoryWithReply:", C::deviceChange, A::ownShare},
    // Asks the server sooner for what it sends the device anyway.
    PeerRequestRule{"rapidCheckinWithReply:", C::ownBusiness},
    PeerRequestRule{"blockedFilesListWithReply:", C::deviceRead, A::ownShare},
    // Pauses enforcement and ends the main application's processes.
    PeerRequestRule{"stopForUpdateWithAppPid:withReply:", C::deviceChange, A::duringVerifiedUpdate},
    // The feed goes to the application at the link, with that user's share.
    PeerRequestRule{"startRealtimeUnifiedAuditWithReply:", C::deviceRead, A::ownShare},
    // The feed another user's window shows is not his to end.
    PeerRequestRule{"stopRealtimeUnifiedAuditWithReply:", C::ownBusiness, A::appLinkHolder},
    // Only ever brings enforcement back, and the Application hears it only
    // from root or the very process that stopped it for an uninstall.
    PeerRequestRule{"uninstallFailedWithReply:", C::ownBusiness},
};

// The UI agent runs as the user of its session.
constexpr std::array uiAgentRules{
    // The user's request e-mail and the last update's hash.
    PeerRequestRule{"saveSettingsWithSettings:withReply:", C::ownBusiness},
    // A second user's UI agent never displaces the console user's (the
    // message service sees to it).
    PeerRequestRule{"reverseEndpointWithEndpoint:withReply:", C::ownBusiness},
    PeerRequestRule{"updateQuillmarkAppWithUpdateFilePath:withReply:", C::deviceChange, A::verifiedUpdate},
    PeerRequestRule{"getNotificationsRefreshTimeWithReply:", C::ownBusiness},
    // Bound to the peer's own user name, whatever name it sends.
    PeerRequestRule{"doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:",
                    C::ownBusiness},
    // The asking user's own entries and blocked items of the path.
    PeerRequestRule{"removeDoNotShowForFileWithFilePath:withReply:", C::ownBusiness},
    PeerRequestRule{"updateQuillmarkAppV2WithUpdateFilePath:withReply:", C::deviceChange, A::verifiedUpdate},
};

// The health service's handshake may stop the agent's start.
constexpr std::array healthServiceRules{
    PeerRequestRule{"reverseEndpointWithEndpoint:withReply:", C::rootService},
};

// The scanner writes the baseline every decision trusts.
constexpr std::array baselineScannerRules{
    PeerRequestRule{"reverseEndpointWithEndpoint:withReply:", C::rootService},
    PeerRequestRule{"scanCompletedWithReply:", C::rootService},
};

}  // namespace

std::span<const PeerRequestRule> PeerRequestRules::forProtocol(std::string_view protocolName) {
    if (protocolName == "ESAppMessageProtocolV2") return appRules;
    if (protocolName == "ESUIAgentMessageProtocolV2") return uiAgentRules;
    if (protocolName == "ESHealthServiceMessageProtocol") return healthServiceRules;
    if (protocolName == "ESBaselineScannerMessageProtocol") return baselineScannerRules;
    return {};
}

const PeerRequestRule* PeerRequestRules::find(std::string_view protocolName, std::string_view selector) {
    const auto rules = forProtocol(protocolName);
    const auto found = std::find_if(rules.begin(), rules.end(),
                                    [&](const PeerRequestRule& rule) { return rule.selector == selector; });
    return found == rules.end() ? nullptr : &*found;
}

bool PeerRequestRules::rootOnly(std::string_view protocolName) {
    const auto rules = forProtocol(protocolName);
    return !rules.empty() && std::all_of(rules.begin(), rules.end(), [](const PeerRequestRule& rule) {
        return rule.requestClass == PeerRequestClass::rootService;
    });
}

}  // namespace qm
