#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth-plugins/plugin/AuthPlugin.h"
#include "auth-plugins/plugin/AuthPluginHelper.h"
#include "auth-plugins/plugin/AuthRetryCounter.h"
#include "platform/dispatch/DispatchTime.h"

namespace qm::authplugin {

class AuthView;

// The plug-in's one mechanism, "invoke": decides how one evaluation ends.
class AuthMechanism : public std::enable_shared_from_this<AuthMechanism> {
  public:
    AuthMechanism(const std::shared_ptr<AuthPlugin>& plugin, AuthorizationEngineRef engine);
    ~AuthMechanism();
    AuthMechanism(const AuthMechanism&) = delete;
    AuthMechanism& operator=(const AuthMechanism&) = delete;

    OSStatus invoke();
    OSStatus handleInvoke(const std::string& clientPath, const std::string& username,
                          const std::string& authRight, std::optional<std::int32_t> clientPid);
    OSStatus deactivate();
    void userCancelled();
    void savePreviousCredentials(const std::string& username, const std::string& password);
    OSStatus allowWith(const std::optional<std::string>& username,
                       const std::optional<std::string>& password);
    OSStatus allowWithKnownCredentials();
    OSStatus respondWithPreviousResponse();
    OSStatus displayUI();
    std::optional<std::pair<std::string, std::string>> requestAdminCredentials();
    OSStatus recoverFromLoop();
    bool isUserAdmin(const std::string& username);
    bool verifyCredentials(const std::string& username, const std::string& password);

    std::weak_ptr<AuthPlugin> authPlugin;
    AuthorizationEngineRef authEngineRef;
    std::shared_ptr<AuthView> authView;
    AuthPluginHelper authPluginHelper;
    AuthRetryCounter authRetryCounter;
    const std::string securityAgentUsername = "_securityagent";

  private:
    // The configuration's lists, read on first use and kept.
    const std::optional<ElevationApplicationLists>& elevationConfiguration();
    // The reply's deadline, read before the request goes: whoever sees the
    // request and moves the clock on past the limit is never early.
    static DispatchTime agentReplyDeadline(const AuthPlugin& plugin);
    // Waits for one agent request, with the time-out line when it ran out.
    static void waitForAgent(AuthRequestCompletion& completion, DispatchTime deadline);

    std::optional<std::optional<ElevationApplicationLists>> elevationConfiguration_;
};

}  // namespace qm::authplugin
