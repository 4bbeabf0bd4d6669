#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth-plugins/plugin/AuthPlugin.h"

namespace qm::authplugin {

// A mechanism's access to the engine: hints, context values and the result.
// Every operation first makes sure the plug-in still exists.
class AuthPluginHelper {
  public:
    AuthPluginHelper(std::weak_ptr<AuthPlugin> plugin, AuthorizationEngineRef engine)
        : authPlugin(std::move(plugin)), authEngineRef(engine) {}

    OSStatus setResult(AuthorizationResult result) const;
    std::optional<std::string> getHintValue(const char* key) const;
    std::optional<std::string> getContextValue(const char* key) const;
    std::optional<std::string> getHintString(const char* key, const std::string& errorMessage) const;
    std::optional<std::string> getClientPath() const;
    std::optional<std::string> getAuthorizationRight() const;
    // The hint's first four bytes in the machine's order; a shorter hint is
    // no process identifier.
    std::optional<std::int32_t> getClientPid() const;
    OSStatus setContextValue(const char* key, const std::string& value) const;

    std::weak_ptr<AuthPlugin> authPlugin;
    AuthorizationEngineRef authEngineRef;
};

// Bytes as UTF-8 text, ill-formed sequences replaced.
std::string decodeUTF8(const void* data, std::size_t length);

}  // namespace qm::authplugin
