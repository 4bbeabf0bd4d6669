#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppCommunication.h"
#include "app/AppDelegateCollaborators.h"
#include "app/AppDelegateCommunication.h"
#include "app/AppMessage.h"
#include "app/AppMessageDelegate.h"
#include "app/AppStatusMenuControl.h"
#include "app/SessionStorage.h"
#include "shared/foundation/RWLockValue.h"

namespace qm::app {

// The main application's delegate: it makes and owns every other object of
// the program, runs the launch in its fixed order, keeps the link with the
// agent across session switches, and answers the agent's calls back and the
// status-bar menu. The launch, the menu and the windows run on the main
// queue; the registration check, the settings exchange and the session's
// reconnect run off it.
class AppDelegate : public AppMessageDelegate,
                    public AppStatusMenuControl,
                    public StatusMenuActions,
                    public std::enable_shared_from_this<AppDelegate> {
  public:
    static constexpr const char* bundleIdentifier = "com.quillmark.app";
    static constexpr const char* agentBundleIdentifier = "com.quillmark.app.agent";
    static constexpr const char* alreadyRunning = "Quillmark is already running";
    static constexpr const char* outsideApplicationsTitle = "Error running Quillmark";
    static constexpr const char* outsideApplicationsText =
        "Quillmark cannot run outside '/Applications' folder. Please move Quillmark to '/Applications' "
        "folder";
    static constexpr const char* fullDiskAccessTitle = "Grant Full Disk Access";
    static constexpr const char* fullDiskAccessText =
        "For Quillmark to run properly, please check 'Full Disk Access' box for 'Quillmark Agent' in "
        "Preferences";
    static constexpr const char* logsSavedTitle = "System Logs was successfully saved";
    static constexpr const char* logsSavedText =
        "Quillmark successfully saved System Logs to user desktop folder. Please send this logs to Quillmark "
        "Tandrel for further investigation.";
    static constexpr const char* logsNotSavedTitle = "Cannot save System Logs";
    static constexpr const char* logsNotSavedText =
        "There was a problem saving System Logs. Please try again later.";
    // Trying again would not help: the logs are every user's.
    static constexpr const char* logsNeedAdministratorText =
        "There was a problem saving System Logs. Saving them needs an administrator's name and password.";
    static constexpr const char* historyNotResetTitle = "Cannot reset History";
    static constexpr const char* historyNeedsAdministratorText =
        "Resetting the history of every user's blocked items needs an administrator's name and password.";
    static constexpr const char* customApiNotTakenTitle = "Cannot use the custom API server";
    static constexpr const char* customApiNeedsAdministratorText =
        "Quillmark Agent takes a custom API server only with an administrator's name and password.";

    // Makes the delegate, its exported message object and the installer.
    static std::shared_ptr<AppDelegate> create(AppDelegateCollaborators collaborators);
    ~AppDelegate() override;

    // The program entry's first two lines; a missing version or build reads
    // as its error text.
    static void logStartLines(const std::optional<std::string>& version,
                              const std::optional<std::string>& build);

    // Main thread. False when the process is to end (a second instance):
    // the launch must not go on.
    bool applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void sessionBecameInactive();
    void sessionBecameActive();

    // May the system extension be activated now; answers once, off the
    // main thread.
    void verifyRegistration(bool uiRequestedByAgent, std::function<void(bool)> done);
    // A key was verified from the group key window.
    void groupKeyVerified(bool uiRequestedByAgent);
    // Connects, enables the menu, hands the endpoint over, then the settings
    // exchange and the companion check.
    void startCommunication();
    // `done` runs once the exchange ended (tests wait for it).
    void installComponents(std::function<void()> done = {});

    // The status-bar menu; main thread.
    void setupStatusBar();
    void setMenuItemsEnabled(bool enabled) override;
    void setDebugItemsVisible(bool visible) override;
    void setSaveSystemLogsState(bool enabled, bool saving) override;

    void blockedItemsPressed() override;
    void realtimeUnifiedAuditPressed() override;
    void resetHistoryPressed() override;
    void rapidCheckinPressed() override;
    void saveSystemLogsPressed() override;

    void fullDiskAccessRequired() override;
    void endpointSecurityInitialized() override;
    void groupKeyRequired() override;
    std::optional<std::string> getCustomApiServer() override;
    void showDebugOptions(bool show) override;
    void systemInfoLogsSaved(bool success) override;
    void realtimeUnifiedAuditReceived(const std::vector<RealtimeUnifiedAuditEventInfo>& events) override;

    std::shared_ptr<AppCommunication> communication() const { return linkSide_->communication(); }
    const std::shared_ptr<AppMessage>& appMessage() const { return appMessage_; }
    const std::shared_ptr<AppDelegateCommunication>& linkSide() const { return linkSide_; }
    const std::shared_ptr<AgentExtensionInstaller>& extensionInstaller() const { return installer_; }
    std::shared_ptr<GroupKeyCheck> groupKeyCheck() const { return groupKeyCheck_; }
    // Main thread.
    const std::shared_ptr<AppStatusMenuControl>& statusMenu() const { return statusMenu_; }
    const std::shared_ptr<AppWindowControl>& blockedItemsWindow() const { return blockedItemsWindow_; }
    const std::shared_ptr<AppAuditWindowControl>& realtimeUnifiedAuditWindow() const {
        return realtimeUnifiedAuditWindow_;
    }

  private:
    class MenuRelay;

    AppDelegate(AppDelegateCollaborators collaborators, std::shared_ptr<MenuRelay> menuRelay);

    bool argumentPresent(const char* option) const;
    UserStanding userStanding() const;
    // Blocks while the authorization engine's dialog waits.
    bool administratorRightGranted() const;
    // The right for "-customApi" once more when an agent asks for the server:
    // the one obtained at the start lasts half a minute, and an agent that
    // links later would ignore the server. Alerts when it is refused.
    void renewCustomApiRight();
    void sendSaveSystemLogs(const std::shared_ptr<AppCommunication>& link);
    bool insideApplicationsFolder() const;
    void sendRegistrationToAgent();
    void terminate(int status);
    std::string processLine(const char* what) const;

    AppDelegateCollaborators collaborators_;
    const std::shared_ptr<AppMessage> appMessage_;
    const std::shared_ptr<MenuRelay> menuRelay_;
    const std::shared_ptr<AppDelegateCommunication> linkSide_;
    std::shared_ptr<AgentExtensionInstaller> installer_;
    RWLockValue<std::shared_ptr<GroupKeyCheck>> groupKeyCheck_;
    std::shared_ptr<const AgentProcessFinder> agentProcessFinder_;
    // Main thread only.
    std::shared_ptr<AppStatusMenuControl> statusMenu_;
    std::shared_ptr<AppWindowControl> blockedItemsWindow_;
    std::shared_ptr<AppAuditWindowControl> realtimeUnifiedAuditWindow_;
    std::atomic<bool> fullDiskAccessShownOnce_{false};
    // The administrator's answer to the right asked for "-customApi" at the
    // start, once given, and whether an agent has since asked for the server.
    std::mutex customApiMutex_;
    std::condition_variable customApiAnswered_;
    std::optional<bool> customApiRightAtStart_;
    bool customApiAskedByAgent_ = false;
};

}  // namespace qm::app
