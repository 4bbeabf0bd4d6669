#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/security/authorization/AuthorizationClient.h"

namespace qm::app {

class AppCommunication;

// What an uninstall asks of the agent over the application's link. Each call
// completes exactly once, with the link's default when it cannot be
// delivered.
class UninstallAgentLink {
  public:
    virtual ~UninstallAgentLink() = default;
    virtual void isUninstallAllowed(std::function<void(bool allowed, bool silentAllowed)> done) = 0;
    virtual void stopForUninstall(bool removeData, std::function<void(bool stopped)> done) = 0;
    virtual void prepareUninstallProcess(bool enableElevationForSilentUninstall,
                                         std::function<void()> done) = 0;
    // The removal that followed the stop failed: the agent enforces again.
    virtual void uninstallFailed(std::function<void()> done) = 0;
};

// The application's link to the agent seen as an uninstall link.
std::shared_ptr<UninstallAgentLink> uninstallLinkOver(std::shared_ptr<AppCommunication> communication);

// Whether this user may remove the product, and the conversation that has
// the agent stop and start the uninstaller. Both block: they run off the
// main thread, and the authorization request may wait for a person at the
// administrator dialog.
class Uninstaller {
  public:
    Uninstaller() = delete;

    static constexpr std::string_view authorizationRight = "authenticate-admin-30";
    static constexpr AuthorizationFlags authorizationFlags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
    static constexpr std::string_view superuser = "root";
    static constexpr std::string_view nobodyAtConsole = "loginwindow";

    // What the two operations use of the process and the system.
    struct Environment {
        // The user this process runs as.
        std::string userName = processUserName();
        // Asks for the administrator right, which may show the administrator
        // dialog; the status.
        std::function<OSStatus()> requestAdministratorRight = requestAdministratorRightFromEngine;
        std::function<void()> unloadUIAgent = unloadUIAgentJob;
        // Puts back what unloadUIAgent took down, once the removal failed.
        std::function<void()> loadUIAgent = loadUIAgentJob;
        // The application's own settings; none: it keeps none. Removed by
        // the uninstall command once the extension's removal is reported
        // complete: an uninstall that fails after the stop keeps them.
        std::function<void()> removeApplicationSettings;
    };

    // True once the agent stopped and was asked to start the uninstaller.
    static bool uninstall(UninstallAgentLink& communication, bool removeData, bool guiSessionPresent,
                          const Environment& environment);
    static bool isUserAuthorized(bool guiSessionPresent, const Environment& environment);

    // The right asked of the authorization engine for this process.
    static OSStatus requestAdministratorRightFromEngine();
    static void unloadUIAgentJob();
    static void loadUIAgentJob();
    // Whether the uninstall takes down the UI agent's job of `userName`'s
    // session: root has none of its own.
    static bool unloadsUIAgentOf(const std::string& userName);
    // The name of the effective user; empty when the account is unknown.
    static std::string processUserName();
};

}  // namespace qm::app
