/*
 * Implements the engine's callback table over in-memory maps, so a test can play the host. Tests
 * fill hints, context and failures through the setters; the plug-in reaches the same maps through
 * the callbacks, and what it sets or shows is recorded for the test to read. Apart from
 * DisplayView, each callback consults the injected failures.
 */
#include "auth-plugins/plugin/testing/FakeAuthorizationEngine.h"

#include <cstring>

namespace qm::authplugin::testing {

// Reverses the cast in engine(). The callbacks are plain function pointers and cannot capture, so
// the reference is their only way back to the object.
FakeAuthorizationEngine& FakeAuthorizationEngine::of(AuthorizationEngineRef engine) {
    return *reinterpret_cast<FakeAuthorizationEngine*>(engine);
}

FakeAuthorizationEngine::FakeAuthorizationEngine() {
    callbacks_.version = kAuthorizationCallbacksVersion;
    callbacks_.SetResult = [](AuthorizationEngineRef engine, AuthorizationResult result) -> OSStatus {
        auto& self = of(engine);
        // Recorded before the failure is looked up, so a test sees the attempted result even when
        // the call reports an error.
        self.results.push_back(result);
        return self.failure(Call::setResult, {});
    };
    callbacks_.GetContextValue = [](AuthorizationEngineRef engine, AuthorizationString key,
                                    AuthorizationContextFlags* flags,
                                    const AuthorizationValue** value) -> OSStatus {
        auto& self = of(engine);
        // An injected status takes precedence over a missing key, and the output parameters stay
        // untouched.
        if (const OSStatus status = self.failure(Call::getContextValue, key)) return status;
        const auto found = self.context_.find(key);
        if (found == self.context_.end()) return errAuthorizationDenied;
        // The value is copied to a buffer that context and hint reads share. A pointer handed out
        // therefore holds its bytes only until the next successful read of either kind, but does
        // not depend on the map entry surviving.
        self.handedOutBytes_ = found->second.second;
        self.handedOut_ = {self.handedOutBytes_.size(), self.handedOutBytes_.data()};
        if (flags) *flags = found->second.first;
        *value = &self.handedOut_;
        return 0;
    };
    callbacks_.SetContextValue = [](AuthorizationEngineRef engine, AuthorizationString key,
                                    AuthorizationContextFlags flags,
                                    const AuthorizationValue* value) -> OSStatus {
        auto& self = of(engine);
        if (const OSStatus status = self.failure(Call::setContextValue, key)) return status;
        // Built from pointer and length, so zero bytes inside the value are kept and no terminator
        // is needed.
        self.context_[key] = {flags, std::string(static_cast<const char*>(value->data), value->length)};
        self.lengths_[key] = value->length;
        return 0;
    };
    callbacks_.GetHintValue = [](AuthorizationEngineRef engine, AuthorizationString key,
                                 const AuthorizationValue** value) -> OSStatus {
        auto& self = of(engine);
        if (const OSStatus status = self.failure(Call::getHintValue, key)) return status;
        const auto found = self.hints_.find(key);
        // An absent hint gives the same status as an absent context value.
        if (found == self.hints_.end()) return errAuthorizationDenied;
        self.handedOutBytes_ = found->second;
        self.handedOut_ = {self.handedOutBytes_.size(), self.handedOutBytes_.data()};
        *value = &self.handedOut_;
        return 0;
    };
    callbacks_.DidDeactivate = [](AuthorizationEngineRef engine) -> OSStatus {
        auto& self = of(engine);
        ++self.deactivations;
        return self.failure(Call::didDeactivate, {});
    };
    callbacks_.DisplayView = [](AuthorizationEngineRef engine, SFAuthorizationPluginView* view) -> OSStatus {
        of(engine).viewsShown.push_back(view);
        return 0;
    };
}

FakeAuthorizationEngine::~FakeAuthorizationEngine() = default;

void FakeAuthorizationEngine::setHint(const std::string& key, std::optional<std::string> bytes) {
    if (bytes)
        hints_[key] = std::move(*bytes);
    else
        hints_.erase(key);
}

void FakeAuthorizationEngine::setClientPid(std::int32_t pid) {
    // The hint carries the raw bytes of the integer in host order, not digits: 4321 is E1 10 00 00
    // on a little-endian machine.
    std::string bytes(sizeof pid, '\0');
    std::memcpy(bytes.data(), &pid, sizeof pid);
    setHint("client-pid", bytes);
}

void FakeAuthorizationEngine::setRequest(const std::string& right, const std::string& clientPath,
                                         std::int32_t pid) {
    setHint("authorize-right", right);
    setHint("client-path", clientPath);
    setClientPid(pid);
}

void FakeAuthorizationEngine::setContext(const std::string& key, std::optional<std::string> bytes) {
    if (bytes)
        context_[key] = {0, std::move(*bytes)};
    else
        context_.erase(key);
}

std::optional<std::string> FakeAuthorizationEngine::context(const std::string& key) const {
    const auto found = context_.find(key);
    if (found == context_.end()) return std::nullopt;
    return found->second.second;
}

std::optional<AuthorizationContextFlags> FakeAuthorizationEngine::contextFlags(const std::string& key) const {
    const auto found = context_.find(key);
    if (found == context_.end()) return std::nullopt;
    return found->second.first;
}

// Gives 0 for a key that was never set as well as for an empty value. Only the callback updates
// the length, not setContext.
std::size_t FakeAuthorizationEngine::lastLength(const std::string& key) const {
    const auto found = lengths_.find(key);
    return found == lengths_.end() ? 0 : found->second;
}

// The status stays in force until it is replaced, also across newEvaluation. An empty key makes it
// apply to every key of that call.
void FakeAuthorizationEngine::fail(Call call, OSStatus status, const std::string& key) {
    failures_[{call, key}] = status;
}

OSStatus FakeAuthorizationEngine::failure(Call call, const std::string& key) const {
    // The entry for the exact key is tried before the general one. With -1 set for all keys and 0
    // for "username", reading "username" succeeds and "password" fails with -1.
    for (const auto& candidate : {std::pair{call, key}, std::pair{call, std::string()}})
        if (const auto found = failures_.find(candidate); found != failures_.end()) return found->second;
    return 0;
}

// The recorded lengths, the injected failures and the deactivation count are also left as they
// are.
void FakeAuthorizationEngine::newEvaluation() {
    results.clear();
    viewsShown.clear();
    context_.clear();
}

}  // namespace qm::authplugin::testing
