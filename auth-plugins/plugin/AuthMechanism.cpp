/*
 * Decides what the macOS authorization engine is told when a client asks for a right. An
 * invocation first passes a retry counter that breaks endless loops, then a chain of checks: typed
 * credentials, known clients, configured application lists, and finally the agent, whose answer
 * leads to an approval, a cancel or a credentials view. Results and context values go back through
 * the plugin's callbacks. What must survive from one invocation to the next, such as the last
 * credentials, response and client path, lives on the plugin, which a mechanism holds weakly and
 * has to lock before use.
 */
#include "auth-plugins/plugin/AuthMechanism.h"

#include <exception>

#include "auth-plugins/plugin/AuthView.h"
#include "auth-plugins/plugin/MacosVersionSpecificHelper.h"
#include "shared/base/Logger.h"

namespace qm::authplugin {

namespace {

// Compared for equality, together with the right below, so neither other panes nor other rights of
// this pane match.
constexpr const char* kUserManagementPane = "/System/Library/ExtensionKit/Extensions/UsersGroups.appex";
constexpr const char* kPreferencesRight = "system.preferences";
// How long after a decision a repeated request from the same client is answered from the previous
// response instead of being decided afresh.
constexpr auto kAgentAnswerWindow = std::chrono::milliseconds(2000);
// The shorter window that applies after the user cancels.
constexpr auto kButtonWindow = std::chrono::milliseconds(1000);

// Plain text prefixes: "/Applications/Foo.app" covers "/Applications/Foo.app/Contents/MacOS/Foo".
// An empty set matches nothing.
bool startsWithAny(const std::string& path, const std::set<std::string>& prefixes) {
    for (const auto& prefix : prefixes)
        if (path.starts_with(prefix)) return true;
    return false;
}

}  // namespace

AuthMechanism::AuthMechanism(const std::shared_ptr<AuthPlugin>& plugin, AuthorizationEngineRef engine)
    : authPlugin(plugin), authEngineRef(engine), authPluginHelper(plugin, engine) {
    pluginLog()->debug("AuthMechanism: Initializing...");
}

AuthMechanism::~AuthMechanism() {
    pluginLog()->debug("AuthMechanism: Deinitializing...");
}

OSStatus AuthMechanism::invoke() {
    pluginLog()->debug("AuthMechanism: invoke...");
    const auto clientPid = authPluginHelper.getClientPid();
    const std::string authRight = authPluginHelper.getAuthorizationRight().value_or("");
    const std::string clientPath = authPluginHelper.getClientPath().value_or("");
    // Asked before the empty path is turned away, so attempts without a known client pass through
    // the counter too.
    if (!authRetryCounter.shouldInvoke(clientPath, authRight)) return recoverFromLoop();
    if (clientPath.empty()) return errAuthorizationInternal;
    std::string username;
    if (const auto plugin = authPlugin.lock(); plugin && plugin->collaborators.hostUserName)
        username = plugin->collaborators.hostUserName();
    const OSStatus status = handleInvoke(clientPath, username, authRight, clientPid);
    // Stored after the decision because handleInvoke() compares the new path with the old one;
    // stored earlier, each client would look like a repeat. The plugin is locked again, as it may
    // have gone in the meantime.
    if (const auto plugin = authPlugin.lock()) plugin->previousClientPath = clientPath;
    return status;
}

// The order of the checks sets their priority, and the first match returns. A skipped application
// and a quick repeat both fall through to the replay of the previous response at the end.
OSStatus AuthMechanism::handleInvoke(const std::string& clientPath, const std::string& username,
                                     const std::string& authRight, std::optional<std::int32_t> clientPid) {
    const auto plugin = authPlugin.lock();
    if (!plugin) {
        pluginLog()->error("AuthMechanism: Error invoking mechanism. Plugin not initialized.");
        return errAuthorizationInternal;
    }
    // Open means that the last decision is still fresh; the log line below prints the opposite,
    // whether the time has passed.
    const bool windowOpen = plugin->now() < plugin->lastInvokeExpirationTime;
    pluginLog()->debug("AuthMechanism: Got authRight " + authRight + ", timeoutPassed is " +
                       (windowOpen ? "false" : "true") + ", clientPath " + clientPath +
                       ", previousClientPath " + plugin->previousClientPath);

    const auto typedName = authPluginHelper.getContextValue("username");
    const auto typedPassword = authPluginHelper.getContextValue("password");
    // Both values must be present. Wrong credentials are not refused here: the request carries on
    // as if nothing had been typed.
    if (typedName && typedPassword) {
        const bool valid = verifyCredentials(*typedName, *typedPassword);
        pluginLog()->debug("AuthMechanism: user provided username " + *typedName +
                           " for authorization. Credentials are valid " + (valid ? "true" : "false"));
        if (valid) {
            pluginLog()->info("AuthMechanism: Credentials are valid, allowing.");
            return allowWith(typedName, typedPassword);
        }
    }

    if (clientPath == kUserManagementPane && authRight == kPreferencesRight) {
        pluginLog()->info("AuthMechanism: Found user creation or deletion.");
        return allowWithKnownCredentials();
    }
    if (username == securityAgentUsername) {
        pluginLog()->info("AuthMechanism: Security agent user action for application " + clientPath +
                          ". Auth right " + authRight);
        return allowWithKnownCredentials();
    }

    bool skipped = false;
    if (const auto& lists = elevationConfiguration()) {
        // Tested before the skip list, so a path that matches both lists is allowed.
        if (startsWithAny(clientPath, lists->allowedApplications)) {
            pluginLog()->info("AuthMechanism: Action for appliication at " + clientPath + ". Auth right " +
                              authRight);
            return allowWithKnownCredentials();
        }
        if (startsWithAny(clientPath, lists->skippedApplications)) {
            pluginLog()->debug("AuthMechanism: Skipping application " + clientPath + "...");
            skipped = true;
        }
    }

    // Asks afresh unless the same client returns within the window and no view exists. With a
    // decision at 0 ms, a repeat at 1500 ms gets the previous response, while one at 2500 ms, or
    // one from another client at 1500 ms, goes to the agent.
    if (!skipped && (!windowOpen || clientPath != plugin->previousClientPath || authView)) {
        const auto link = plugin->esCommunication;
        link->connect();
        // Shared ownership lets the link hold on to the completion even if its reply comes after
        // this function has returned.
        const auto completion = std::make_shared<AuthRequestCompletion>();
        // For an administrator nothing is sent, so the status read below is the one a new
        // completion starts with.
        if (!isUserAdmin(username)) {
            // Taken before the request goes out, so the time spent sending counts against the
            // limit.
            const DispatchTime deadline = agentReplyDeadline(*plugin);
            // A process id of -1 stands for an unknown client process.
            link->isElevationAllowed(username, clientPath, clientPid.value_or(-1), completion);
            waitForAgent(*completion, deadline);
        }
        // Read whether or not the wait timed out; after a time-out it holds whatever has arrived
        // so far.
        const auto boxes = completion->boxes();
        pluginLog()->info("AuthMechanism: Authorization status is " + std::string(caseName(boxes.status)) +
                          " for " + clientPath + ".");
        // Three ways on: an allowed request is approved with the credentials that came with the
        // answer, a named right that needs no credentials view is cancelled, and everything else,
        // an empty right included, shows the view.
        OSStatus result;
        if (boxes.status == AuthorizationStatus::allowed)
            result = allowWith(boxes.username, boxes.password);
        else if (!authRight.empty() && !MacosVersionSpecificHelper::needsCredentialsView(
                                           authRight, clientPath, plugin->collaborators.osVersion()))
            result = authPluginHelper.setResult(kAuthorizationResultUserCanceled);
        else
            result = displayUI();
        // Counted from the decision and not from the start of the call, so a slow agent does not
        // use up the window.
        plugin->lastInvokeExpirationTime = plugin->now() + kAgentAnswerWindow;
        return result;
    }

    if (!skipped)
        pluginLog()->debug("AuthMechanism: Same session for client " + clientPath + ". Skipping...");
    const OSStatus status = respondWithPreviousResponse();
    if (status != 0) {
        pluginLog()->error("AuthMechanism: Error allowing skipped applications " + std::to_string(status));
        return status;
    }
    return 0;
}

DispatchTime AuthMechanism::agentReplyDeadline(const AuthPlugin& plugin) {
    return DispatchTime::now(*plugin.collaborators.clock) + plugin.collaborators.replyLimit;
}

// A time-out is just logged; callers find out from the completion's boxes whether an answer came.
void AuthMechanism::waitForAgent(AuthRequestCompletion& completion, DispatchTime deadline) {
    if (completion.wait(deadline) == DispatchTimeoutResult::timedOut)
        pluginLog()->error("AuthMechanism: Request to Quillmark Agent has timed out");
}

// Loads the lists once per mechanism and keeps them, so a later change of configuration is not
// picked up by this object. The outer optional records that loading was tried, the inner one
// whether there are lists. An absent plugin or loader is therefore remembered as "no lists" and
// not tried again.
const std::optional<ElevationApplicationLists>& AuthMechanism::elevationConfiguration() {
    if (!elevationConfiguration_) {
        const auto plugin = authPlugin.lock();
        elevationConfiguration_.emplace();
        if (plugin && plugin->collaborators.elevationConfiguration)
            *elevationConfiguration_ = plugin->collaborators.elevationConfiguration();
    }
    return *elevationConfiguration_;
}

OSStatus AuthMechanism::deactivate() {
    pluginLog()->debug("AuthMechanism: DidDeactivate...");
    const auto plugin = authPlugin.lock();
    // Without the plugin there are no callbacks to notify, and this counts as success.
    if (!plugin) return 0;
    return plugin->authCallbacks->DidDeactivate(authEngineRef);
}

// Replaces whatever expiry was set before with one second from now; the previous response itself
// is left as it was.
void AuthMechanism::userCancelled() {
    pluginLog()->debug("AuthMechanism: User cancelled. Reseting last invoke...");
    if (const auto plugin = authPlugin.lock())
        plugin->lastInvokeExpirationTime = plugin->now() + kButtonWindow;
}

// Feeds allowWithKnownCredentials() and respondWithPreviousResponse(). The log tells whether there
// is a password, not what it is. If the plugin has gone, nothing is stored.
void AuthMechanism::savePreviousCredentials(const std::string& username, const std::string& password) {
    pluginLog()->debug("AuthMechanism: Saving previous password (" +
                       std::string(password.empty() ? "false" : "true") + ") and username for " + username);
    if (const auto plugin = authPlugin.lock()) plugin->previousUsername = username;
    if (const auto plugin = authPlugin.lock()) plugin->previousPassword = password;
    if (const auto plugin = authPlugin.lock()) plugin->previousResponse = kAuthorizationResultAllow;
}

// Hands the engine a name and password and then the approval. The context values come first so
// that they are in place when the result is reported. A missing or empty value, or a failing
// callback, returns an error before any approval is set.
OSStatus AuthMechanism::allowWith(const std::optional<std::string>& username,
                                  const std::optional<std::string>& password) {
    if (const auto plugin = authPlugin.lock()) plugin->previousResponse = kAuthorizationResultAllow;
    if (!username || username->empty()) {
        pluginLog()->error("AuthMechanism: Can't allow with credentials. Username is nil or empty.");
        return errAuthorizationInternal;
    }
    pluginLog()->debug("AuthMechanism: Allow with username " + *username);
    if (!password || password->empty()) {
        pluginLog()->error("AuthMechanism: Can't allow with credentials. Password is nil or empty.");
        return errAuthorizationInternal;
    }
    pluginLog()->debug("Auth Plugin Settings: Setting current username context to " + *username);
    if (const OSStatus status = authPluginHelper.setContextValue("username", *username); status != 0) {
        pluginLog()->error("AuthMechanism: Can't allow with credentials. Error setting username.");
        return status;
    }
    pluginLog()->debug("Auth Plugin Settings: Setting password context");
    if (const OSStatus status = authPluginHelper.setContextValue("password", *password); status != 0) {
        pluginLog()->error("AuthMechanism: Can't allow with credentials. Error setting password.");
        return status;
    }
    if (const OSStatus status = authPluginHelper.setResult(kAuthorizationResultAllow); status != 0) {
        pluginLog()->error("AuthMechanism: Error allowing with status " + std::to_string(status));
        return status;
    }
    // Reached only after the engine accepted all three calls, so a failed attempt does not replace
    // the credentials remembered from an earlier success.
    savePreviousCredentials(*username, *password);
    return 0;
}

// Prefers the remembered credentials and turns to the agent, which may block for the reply limit,
// when either of them is empty. If the agent supplies none, the engine gets an undefined result
// and the caller the status of setting it.
OSStatus AuthMechanism::allowWithKnownCredentials() {
    if (const auto plugin = authPlugin.lock();
        plugin && !plugin->previousUsername.empty() && !plugin->previousPassword.empty()) {
        const std::string username = plugin->previousUsername;
        const std::string password = plugin->previousPassword;
        return allowWith(username, password);
    }
    if (const auto credentials = requestAdminCredentials())
        return allowWith(credentials->first, credentials->second);
    pluginLog()->error("AuthMechanism: Can't get user credentals.");
    return authPluginHelper.setResult(kAuthorizationResultUndefined);
}

// Blocks until the agent replies or the limit runs out. A name without a password, or the reverse,
// counts as no answer, as does a time-out that leaves either unset.
std::optional<std::pair<std::string, std::string>> AuthMechanism::requestAdminCredentials() {
    const auto plugin = authPlugin.lock();
    if (!plugin) {
        pluginLog()->error("AuthMechanism: Error invoking mechanism. Plugin not initialized.");
        return std::nullopt;
    }
    const auto link = plugin->esCommunication;
    link->connect();
    const auto completion = std::make_shared<AuthRequestCompletion>();
    const DispatchTime deadline = agentReplyDeadline(*plugin);
    link->getAdminCredentials(completion);
    waitForAgent(*completion, deadline);
    const auto boxes = completion->boxes();
    if (!boxes.username || !boxes.password) return std::nullopt;
    return std::make_pair(*boxes.username, *boxes.password);
}

// Repeats the last decision without asking anyone. A response other than allow is passed on
// unchanged. An allow is repeated only with both a remembered name and password, which are put
// into the context again before the result; if either is empty the result is undefined.
OSStatus AuthMechanism::respondWithPreviousResponse() {
    const auto plugin = authPlugin.lock();
    if (!plugin) {
        pluginLog()->error("AuthMechanism: Error allowing mechanism. Plugin not initialized.");
        return errAuthorizationInternal;
    }
    const auto* callbacks = plugin->authCallbacks;
    if (plugin->previousResponse != kAuthorizationResultAllow) {
        pluginLog()->info("AuthMechanism: Handle deny after duplication. Will response " +
                          authorizationResultText(plugin->previousResponse));
        return callbacks->SetResult(authEngineRef, plugin->previousResponse);
    }
    if (!plugin->previousUsername.empty() && !plugin->previousPassword.empty()) {
        pluginLog()->debug("Auth Plugin Settings: Setting current username context to " +
                           plugin->previousUsername);
        if (const OSStatus status = authPluginHelper.setContextValue("username", plugin->previousUsername);
            status != 0)
            return status;
        pluginLog()->debug("Auth Plugin Settings: Setting password context");
        if (const OSStatus status = authPluginHelper.setContextValue("password", plugin->previousPassword);
            status != 0)
            return status;
        return callbacks->SetResult(authEngineRef, kAuthorizationResultAllow);
    }
    return callbacks->SetResult(authEngineRef, kAuthorizationResultUndefined);
}

OSStatus AuthMechanism::displayUI() {
    const auto plugin = authPlugin.lock();
    if (!plugin) {
        pluginLog()->error("AuthMechanism: Error invoking Authorization UI. Plugin not initialized.");
        return 0;
    }
    // The view is kept and shown again on later calls. While it exists, handleInvoke() does not
    // treat a repeat as the same session.
    if (!authView) {
        authView = std::make_shared<AuthView>(plugin->authCallbacks, authEngineRef, plugin->collaborators);
        // The mechanism owns the view, so a strong reference back would keep both alive for good.
        // This needs the mechanism itself to be held by a shared_ptr; otherwise the reference is
        // empty.
        authView->authMechanism = weak_from_this();
    }
    pluginLog()->info("AuthMechanism: Displaying UI");
    authView->displayView();
    // Zero reports that the view was asked to appear; no authorization result has been set at this
    // point.
    return 0;
}

// Works through the counter's prepared results from the back, one per call. With two entries, the
// first two calls try one each and the third finds the list empty, resets the counter and returns
// an error.
OSStatus AuthMechanism::recoverFromLoop() {
    if (authRetryCounter.resultsToCheck.empty()) {
        pluginLog()->error(
            "AuthMechanism: Every attempt to recover failed. Retrying all over again. This error should "
            "never "
            "occur.");
        authRetryCounter.reset();
        return errAuthorizationToolEnvironmentError;
    }
    // A copy, because the next line removes the element it comes from.
    const AuthMechanismResult entry = authRetryCounter.resultsToCheck.back();
    authRetryCounter.resultsToCheck.pop_back();
    // The engine is given the result named by the entry's type, while the caller gets the entry's
    // own invokeResult; the two are set independently.
    const auto recover = [&](const char* line, AuthorizationResult result) {
        pluginLog()->error(std::string("AuthMechanism: Attempting to recover from authorization loop. ") +
                           line);
        authPluginHelper.setResult(result);
        return entry.invokeResult;
    };
    switch (entry.type) {
        case AuthMechanismResultType::allow:
            return recover("Allowing.", kAuthorizationResultAllow);
        case AuthMechanismResultType::userCanceled:
            return recover("User canceled.", kAuthorizationResultUserCanceled);
        case AuthMechanismResultType::deny:
            return recover("Deny.", kAuthorizationResultDeny);
        case AuthMechanismResultType::undefined:
            return recover("Undefined.", kAuthorizationResultUndefined);
        // Has no result to report, so it leaves the switch for the failure below.
        case AuthMechanismResultType::none:
            break;
    }
    pluginLog()->error("AuthMechanism: Unknown result type. AuthPlugin execute failure.");
    return errAuthorizationToolExecuteFailure;
}

// A missing plugin, a missing check and a check that throws all count as "not an administrator",
// which means that the agent is asked about the user.
bool AuthMechanism::isUserAdmin(const std::string& username) {
    const auto plugin = authPlugin.lock();
    if (!plugin || !plugin->collaborators.isAdmin) return false;
    try {
        return plugin->collaborators.isAdmin(username);
    } catch (const std::exception& error) {
        pluginLog()->debug("AuthMechanism: Cannot check if " + username + " is admin. " + error.what());
        return false;
    }
}

// Errors count as invalid credentials, so no exception leaves through invoke() from here and the
// request continues along the untyped path.
bool AuthMechanism::verifyCredentials(const std::string& username, const std::string& password) {
    const auto plugin = authPlugin.lock();
    if (!plugin || !plugin->collaborators.verifyCredentials) return false;
    try {
        return plugin->collaborators.verifyCredentials(username, password);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qm::authplugin
