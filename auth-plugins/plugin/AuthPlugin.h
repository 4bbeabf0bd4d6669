#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "auth-plugins/plugin/AuthPluginCollaborators.h"
#include "auth-plugins/plugin/AuthPluginCommunication.h"
#include "platform/security/authorization/AuthorizationPlugin.h"
#include "shared/base/Logger.h"

namespace qm::authplugin {

using namespace qm::authapi;

class AuthMechanism;

// The process's logger, as the plug-in writes to it.
inline std::shared_ptr<LoggerProtocol> pluginLog() {
    return Logger::shared();
}

// What loop recovery answers: a result for the engine and the status invoke returns.
enum class AuthMechanismResultType : std::uint8_t {
    none = 0,
    allow = 1,
    userCanceled = 2,
    deny = 3,
    undefined = 4
};

struct AuthMechanismResult {
    AuthMechanismResultType type = AuthMechanismResultType::none;
    OSStatus invokeResult = 0;
    bool operator==(const AuthMechanismResult&) const = default;
};

// "allow", "deny", "undefined", "userCanceled", or the wrong value's number.
std::string authorizationResultText(AuthorizationResult result);

// The plug-in: one per AuthorizationPluginCreate, with what outlives single
// evaluations. Its fields are written only on the engine's calling thread.
class AuthPlugin : public AuthPluginCommunicationDelegate, public std::enable_shared_from_this<AuthPlugin> {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Writes the interface table's address to `outInterface`. Call start()
    // once the plug-in is held by a shared pointer.
    AuthPlugin(const AuthorizationCallbacks* callbacks, const AuthorizationPluginInterface** outInterface,
               AuthPluginCollaborators collaborators);
    ~AuthPlugin() override;
    void start();

    // The mechanism of that id, or none.
    std::shared_ptr<AuthMechanism> getMechanism(const char* mechanismId, AuthorizationEngineRef engine);

    const AuthorizationCallbacks* authCallbacks;
    std::string previousUsername;
    std::string previousPassword;
    std::string previousClientPath;
    AuthorizationResult previousResponse = kAuthorizationResultUndefined;
    TimePoint lastInvokeExpirationTime;
    std::shared_ptr<AuthPluginCommunication> esCommunication;
    const AuthPluginCollaborators collaborators;

    TimePoint now() const { return collaborators.clock->now(); }
};

// The entry's work, with the collaborators given: log set-up, a new plug-in
// in a reference cell, the interface table.
OSStatus authorizationPluginCreate(const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* outPlugin,
                                   const AuthorizationPluginInterface** outPluginInterface,
                                   AuthPluginCollaborators collaborators);

}  // namespace qm::authplugin
