/*
 * Reads hints and context values from the authorization engine and writes context values and the
 * result back, through the callback table the plug-in holds. Each engine call first locks the weak
 * reference to the plug-in: once it is gone, reads give nothing and writes return
 * errAuthorizationInternal. Values are copied out of the engine's memory straight away. Text that
 * is read has ill-formed UTF-8 repaired, while text to be written is refused if ill-formed.
 */
#include "auth-plugins/plugin/AuthPluginHelper.h"

#include <cstring>

#include "shared/base/Logger.h"
#include "shared/foundation/QMUTF8.h"

namespace qm::authplugin {

namespace {

// Copies the engine's value: nothing for a missing value or one without data.
std::optional<std::string> copied(OSStatus status, const AuthorizationValue* value) {
    // A failed status is not logged here; only a success without data is. A value of length 0 that
    // has a data pointer gives an empty string, not nothing.
    if (status != 0) return std::nullopt;
    if (!value || !value->data) {
        pluginLog()->error("Auth Plugin Settings: Cannot get context value data");
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(value->data), value->length);
}

}  // namespace

std::string decodeUTF8(const void* data, std::size_t length) {
    return utf8Repaired(std::string_view(static_cast<const char*>(data), length));
}

OSStatus AuthPluginHelper::setResult(AuthorizationResult result) const {
    const auto plugin = authPlugin.lock();
    // Stored before the engine is asked, so the answer is kept even if SetResult fails.
    if (plugin) plugin->previousResponse = result;
    pluginLog()->debug("AuthMechanism: Result " + authorizationResultText(result));
    if (!plugin) return errAuthorizationInternal;
    return plugin->authCallbacks->SetResult(authEngineRef, result);
}

std::optional<std::string> AuthPluginHelper::getHintValue(const char* key) const {
    const auto plugin = authPlugin.lock();
    if (!plugin) return std::nullopt;
    const AuthorizationValue* value = nullptr;
    const OSStatus status = plugin->authCallbacks->GetHintValue(authEngineRef, key, &value);
    return copied(status, value);
}

std::optional<std::string> AuthPluginHelper::getContextValue(const char* key) const {
    const auto plugin = authPlugin.lock();
    if (!plugin) return std::nullopt;
    const AuthorizationValue* value = nullptr;
    AuthorizationContextFlags flags = 0;
    const OSStatus status = plugin->authCallbacks->GetContextValue(authEngineRef, key, &flags, &value);
    auto bytes = copied(status, value);
    if (!bytes) return std::nullopt;
    return utf8Repaired(*bytes);
}

std::optional<std::string> AuthPluginHelper::getHintString(const char* key,
                                                           const std::string& errorMessage) const {
    const auto bytes = getHintValue(key);
    if (!bytes) {
        // The caller's line comes on top of the one copied() writes for a value without data.
        pluginLog()->error(errorMessage);
        return std::nullopt;
    }
    return utf8Repaired(*bytes);
}

std::optional<std::string> AuthPluginHelper::getClientPath() const {
    return getHintString("client-path", "AuthMechanism: Cannot get client path from hint");
}

std::optional<std::string> AuthPluginHelper::getAuthorizationRight() const {
    return getHintString("authorize-right", "AuthMechanism: Cannot get authorization right from hint");
}

std::optional<std::int32_t> AuthPluginHelper::getClientPid() const {
    const auto bytes = getHintValue("client-pid");
    // Fewer than four bytes hold no process identifier: reading them as one
    // would read past the engine's value.
    if (!bytes || bytes->size() < sizeof(std::int32_t)) {
        pluginLog()->error("AuthMechanism: Cannot get client pid from hint");
        return std::nullopt;
    }
    std::int32_t pid = 0;
    // Copied because the string's bytes need not be aligned for an integer. On a little-endian
    // machine 05 00 00 00 ff gives 5; the fifth byte is ignored.
    std::memcpy(&pid, bytes->data(), sizeof pid);
    return pid;
}

OSStatus AuthPluginHelper::setContextValue(const char* key, const std::string& value) const {
    if (!isValidUTF8(value)) {
        pluginLog()->error("Auth Plugin Settings: Cannot get current value");
        return errAuthorizationInternal;
    }
    const auto plugin = authPlugin.lock();
    // Preset so that a plug-in already gone is logged and returned as an error below.
    OSStatus status = errAuthorizationInternal;
    if (plugin) {
        // AuthorizationValue wants a pointer to writable data, which the const argument cannot
        // give. The length leaves out the terminating zero.
        std::string bytes = value;
        const AuthorizationValue authValue{bytes.size(), bytes.data()};
        status = plugin->authCallbacks->SetContextValue(authEngineRef, key,
                                                        kAuthorizationContextFlagExtractable, &authValue);
    }
    if (status != 0)
        pluginLog()->error("Auth Plugin Settings: Cannot get value context " + std::to_string(status));
    return status;
}

}  // namespace qm::authplugin
