#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/PeerRequestRules.h"
#include "platform/xpc/XPCPeer.h"
#include "platform/xpc/XPCValue.h"
#include "shared/ipc/AuthorizationStatus.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// What an update from a file came to.
enum class ApplicationUpdateOutcome {
    // Refused, or not all of it put in place.
    failed,
    // The installed version and build again: nothing that runs is replaced,
    // so there is nothing to stop for.
    reinstalled,
    // Another version or build in place.
    installed,
};

// What the peers' requests ask of the agent (its Application): one operation
// for each piece of work a request hands over. The message objects call them
// on the queues of the peers' connections and reply with their results.
class AgentCommunicationDelegate {
  public:
    virtual ~AgentCommunicationDelegate() = default;

    // Main application.
    virtual void stopBaselineScan() = 0;
    // The settings a user's programs keep with the agent are that user's:
    // the sender's and the asker's user as the kernel records them.
    virtual void saveApplicationSettings(const XPCData& settings, const XPCPeerCredentials& sender) = 0;
    // None when the settings cannot be encoded.
    virtual std::optional<XPCData> loadApplicationSettings(const XPCPeerCredentials& asker) = 0;
    virtual bool installComponents() = 0;
    virtual bool saveSystemLogs() = 0;
    virtual void setComputerRegisterInfo(const std::string& computerId, const std::string& authKey) = 0;
    virtual void startMonitoring() = 0;
    virtual bool isSilentUninstallAllowed() = 0;
    virtual void prepareUninstallProcess(bool enableElevationForSilentUninstall) = 0;
    virtual void stopAgent(bool exit) = 0;
    // The stop for an uninstall: the process that asked, as the kernel
    // records it, is the one that may say later that the uninstall failed.
    virtual void stopForUninstall(const XPCPeerCredentials& asker) = 0;
    // The agent's data is to go with the product: removed once the agent
    // has ended for the uninstall, never while a failed one may still need it.
    virtual void cleanUpForUninstall() = 0;
    // The uninstall that stopped the agent did not remove it: enforcement
    // comes back at once, when root or the process that asked for the stop
    // says so.
    virtual void uninstallFailed(const XPCPeerCredentials& asker) = 0;
    // Everything for root or a process holding the administrator right; the
    // asker's own blocked items and do-not-show entries for anyone else.
    virtual void resetBlockedItemsHistory(const XPCPeerCredentials& asker) = 0;
    virtual void rapidCheckin() = 0;
    // Each element the JSON of one blocked item: every item for root or an
    // administrator, the reader's own items for a standard user.
    virtual std::vector<XPCData> blockedFilesList(const XPCPeerCredentials& reader) = 0;
    // The asking main application's process and user, as the kernel records
    // them.
    virtual bool stopForUpdate(const XPCPeerCredentials& asker) = 0;
    virtual void startRealtimeUnifiedAudit() = 0;
    virtual void stopRealtimeUnifiedAudit() = 0;

    // UI agent.
    virtual void saveUIAgentSettings(const XPCData& settings, const XPCPeerCredentials& sender) = 0;
    // Installs only the update the device's server offers now, newer or
    // older, whichever form of the call asks; one hand-over at a time per
    // user of the requester.
    virtual ApplicationUpdateOutcome updateApplication(const std::string& updateFilePath,
                                                       const XPCPeerCredentials& requester) = 0;
    virtual double currentRefreshInterval() = 0;
    // Adds the entry for the peer's own user when the do-not-show store
    // exists.
    virtual void addDoNotShow(const std::string& path, const XPCPeerCredentials& peer,
                              QMPolicyActionId actionId, QMEventActionType actionType,
                              const std::string& processPath) = 0;
    // Removes the path's entries and blocked items of the peer's own user;
    // root's request removes every user's.
    virtual void removeDoNotShow(const std::string& filePath, const XPCPeerCredentials& peer) = 0;

    // Authorization plug-in and PAM module.
    virtual AuthorizationStatus checkPluginPolicy(const std::string& username, const std::string& processPath,
                                                  pid_t pid) = 0;
    // The product account's password as the session holds it.
    virtual std::optional<std::string> qmAdminPassword() = 0;
    // The product account's name and password.
    virtual std::pair<std::string, std::optional<std::string>> getAdminCredentials() = 0;
    virtual AuthorizationStatus checkModulePolicy(const std::string& username, bool isSudo) = 0;

    // Baseline scanner.
    virtual void scanCompleted() = 0;

    // Who the peer is for the request list. Judged from the kernel's record
    // of the peer and what the agent checks itself, never from anything the
    // peer says.
    // Why the peer may not have a device-wide change or read carried out, as
    // the rule classes it; none when it may.
    virtual std::optional<std::string> refusalOf(const PeerRequestRule& rule,
                                                 const XPCPeerCredentials& peer) = 0;
    // Root, or a user who is an administrator as the account directory says:
    // reads every user's share, and may go back to an older application.
    virtual bool isRootOrAdministrator(const XPCPeerCredentials& peer) = 0;
};

}  // namespace qm
