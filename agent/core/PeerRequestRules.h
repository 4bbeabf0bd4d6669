#pragma once

#include <span>
#include <string_view>

namespace qm {

// Who may have a companion's request carried out. On this system a process
// that a user starts is his, whatever executable it runs: he can preload a
// library into it, trace it or speak its protocol himself. The kernel's uid
// is the only identity of a per-user peer (the main application, the UI
// agent), and root's own services must be root's processes.
enum class PeerRequestClass {
    // The user's own business: accepted from any peer of the right kind,
    // unless the rule's allowance narrows it.
    ownBusiness,
    // Changes the device for every user: carried out for a root peer, or for
    // a process the authorization engine still keeps the administrator right
    // for (`PeerRequestRules::administratorRight`), unless the rule's
    // allowance says otherwise.
    deviceChange,
    // Reads what every user did: everything for root or an administrator; a
    // standard user gets his own share where the rule gives one, and is
    // refused where it does not.
    deviceRead,
    // A root service's request: its protocol goes only to uid 0, at accept.
    rootService,
};

// What a rule allows beside its class's general answer.
enum class PeerRequestAllowance {
    none,
    // Any peer, while the server allows a silent uninstall.
    silentUninstall,
    // The console user's peer too, while the agent holds no registration:
    // the group key window registers the computer as that user.
    firstRegistration,
    // Any peer: the agent installs only the update the device's server
    // offers, from its own copy of the offered archive whose signed manifest
    // it verified itself, and only root's or an administrator's first form
    // stops the agent.
    verifiedUpdate,
    // Any peer, but only while an update the agent verified is putting
    // another version in place (root included); it ends only the asking
    // user's processes.
    duringVerifiedUpdate,
    // A standard user's peer gets his own share of the read, or of the
    // change (the handler judges by the kernel's uid how far it goes).
    ownShare,
    // Only the user whose application holds its link back, or root: the
    // live audit runs for that application's window.
    appLinkHolder,
    // Only the user whose UI agent holds its link back, or root: what is
    // asked is shown in that UI agent's session.
    uiAgentLinkHolder,
};

struct PeerRequestRule {
    std::string_view selector;
    PeerRequestClass requestClass;
    PeerRequestAllowance allowance = PeerRequestAllowance::none;
};

// The one reviewed list of the requests the agent serves to its companions
// (the main application, the UI agent, the health service, the baseline
// scanner), consulted before any handler runs.
struct PeerRequestRules {
    // The right a user's process obtains from the authorization engine
    // before it asks for a device-wide change; the engine keeps it for its
    // timeout, 30 seconds.
    static constexpr std::string_view administratorRight = "authenticate-admin-30";

    // Every rule of one exported protocol, by its name; none for a protocol
    // the list does not cover.
    static std::span<const PeerRequestRule> forProtocol(std::string_view protocolName);
    // None when the protocol or the selector is not in the list.
    static const PeerRequestRule* find(std::string_view protocolName, std::string_view selector);
    // Whether only root may speak the protocol: each of its requests is a
    // root service's.
    static bool rootOnly(std::string_view protocolName);
};

}  // namespace qm
