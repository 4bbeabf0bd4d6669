#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppCommunication.h"
#include "app/AppStatusMenuControl.h"
#include "app/BlockedItemsModelDelegate.h"
#include "app/RealtimeUnifiedAuditModelDelegate.h"
#include "platform/dispatch/DispatchQueue.h"

namespace qm::app {

class AppDelegate;

// What the application delegate asks of the pieces around it. Each is small
// so that the program wires the real one and a test a fake; where a piece
// is missing the delegate goes on without it, as said beside it.

// The agent's system extension: its activation and its network filter. The
// program's factory also makes the delegate the installer reports to.
class AgentExtensionInstaller {
  public:
    virtual ~AgentExtensionInstaller() = default;
    // Submits the activation request; main thread.
    virtual void install() = 0;
    // Creates or enables the network filter's configuration.
    virtual void enableNetworkFilter() = 0;
    // An activation or replacement completed.
    virtual bool isInstalled() const = 0;
    // The link it asks the agent to stop over before an update.
    virtual void setAppCommunication(std::weak_ptr<AppCommunication> communication) = 0;
};

// The group key: whether the computer's registration is complete (or can
// be made without the user), and the window that asks the user for a key.
class GroupKeyCheck {
  public:
    virtual ~GroupKeyCheck() = default;
    // Off the main thread; answers once.
    virtual void verify(std::function<void(bool)> done) = 0;
    // Main thread.
    virtual void showGroupKeyWindow(bool uiRequestedByAgent) = 0;
};

// What the companion check answered: whether it updated or loaded the UI
// agent, and the UI agent's version and build in the application's bundle.
struct UIAgentCheckResult {
    bool updated = false;
    std::string version;
    std::string build;
};

// The UI agent and its launch job against the application's bundle.
class CompanionUpdater {
  public:
    virtual ~CompanionUpdater() = default;
    // Off the main thread; answers once.
    virtual void updateUIAgent(std::shared_ptr<AppCommunication> communication,
                               const std::string& lastKnownVersion, const std::string& lastKnownBuild,
                               std::function<void(UIAgentCheckResult)> done) = 0;
};

// A window the menu brings to the front: centred on the main screen, shown,
// ordered front and the application activated (the blocked-items window
// then reloads its list). Main thread.
class AppWindowControl {
  public:
    virtual ~AppWindowControl() = default;
    virtual void bringToFront() = 0;
};

class AppAuditWindowControl : public AppWindowControl, public RealtimeAuditWindowControl {};

// The menu's actions, as the status-bar menu calls them on the main thread.
class StatusMenuActions {
  public:
    virtual ~StatusMenuActions() = default;
    virtual void blockedItemsPressed() = 0;
    virtual void realtimeUnifiedAuditPressed() = 0;
    virtual void resetHistoryPressed() = 0;
    virtual void rapidCheckinPressed() = 0;
    virtual void saveSystemLogsPressed() = 0;
};

// Notice of the user's session being switched away from and back to.
class SessionActivityWatch {
  public:
    virtual ~SessionActivityWatch() = default;
    // Both are called on the main queue.
    virtual void start(std::function<void()> becameInactive, std::function<void()> becameActive) = 0;
};

// How far the user who runs the application may have the agent change the
// device: root has whatever he asks; an administrator once he authenticated
// for it; anyone else his own share.
enum class UserStanding { root, administrator, standard };

// What the device-wide requests ask of the system before they reach the
// agent, which judges them itself all the same.
struct AdministratorAuthorization {
    // None: root's, nothing to ask.
    std::function<UserStanding()> standing;
    // Asks the authorization engine for the administrator right for this
    // process, which may show its administrator dialog and blocks until it is
    // answered; true once granted. None: never granted.
    std::function<bool()> requestRight;
};

struct AppDelegateCollaborators {
    // The process's arguments, the program's path first.
    std::vector<std::string> arguments;
    // The folder of the running application's bundle, as the kernel names it.
    std::string bundlePath;
    // How many instances of the application this user runs, this one included.
    std::function<int()> runningApplicationCount;
    // The name of the user who runs the process.
    std::function<std::string()> userName;
    // Ends the program with the status: the main loop ends, then the
    // delegate's applicationWillTerminate() runs. None: exit at once.
    std::function<void(int)> terminate;
    AdministratorAuthorization administrator;
    // Opens a URL with the system; false when it is no URL.
    std::function<bool(const std::string&)> openURL;
    // The main queue (where the menu, the windows and the alerts live).
    DispatchQueue mainQueue = DispatchQueue::main();

    // Made on the main thread when the launch reaches them. A factory that
    // is missing or answers none means: no installer (nothing is
    // activated), no group key check (the registration is taken as made),
    // no companion check (nothing updated), no windows, no menu, no session
    // notices.
    std::function<std::shared_ptr<AgentExtensionInstaller>(std::weak_ptr<AppDelegate>)>
        makeExtensionInstaller;
    std::function<std::shared_ptr<GroupKeyCheck>(std::weak_ptr<AppDelegate>)> makeGroupKeyCheck;
    std::shared_ptr<CompanionUpdater> companionUpdater;
    std::function<std::shared_ptr<AppWindowControl>(std::weak_ptr<BlockedItemsModelDelegate>)>
        makeBlockedItemsWindow;
    std::function<std::shared_ptr<AppAuditWindowControl>(std::weak_ptr<RealtimeUnifiedAuditModelDelegate>)>
        makeRealtimeUnifiedAuditWindow;
    // None when the status item's image is missing: no status item then.
    std::function<std::shared_ptr<AppStatusMenuControl>(std::weak_ptr<StatusMenuActions>)> makeStatusMenu;
    std::shared_ptr<SessionActivityWatch> sessionWatch;
    // The uninstall flow over its own link. None: the process ends with
    // status 1, since nothing would ever end it.
    std::function<void(std::shared_ptr<AppCommunication>)> runUninstallCommand;

    // The link's own collaborators (tests: clock, identity, agent finder).
    AppCommunication::Collaborators communication;
};

}  // namespace qm::app
