#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/authorization/AuthorizationPlugin.h"

namespace qm::authplugin::testing {

using namespace qm::authapi;

// The engine's side of the plug-in interface inside a test: one evaluation's
// hints and context, the results set, the views shown. A call can be made to
// fail with a status. One engine reference per object.
class FakeAuthorizationEngine {
  public:
    FakeAuthorizationEngine();
    ~FakeAuthorizationEngine();
    FakeAuthorizationEngine(const FakeAuthorizationEngine&) = delete;
    FakeAuthorizationEngine& operator=(const FakeAuthorizationEngine&) = delete;

    const AuthorizationCallbacks* callbacks() const { return &callbacks_; }
    AuthorizationEngineRef engine() const {
        return reinterpret_cast<AuthorizationEngineRef>(const_cast<FakeAuthorizationEngine*>(this));
    }

    // A hint of these exact bytes; none removes it.
    void setHint(const std::string& key, std::optional<std::string> bytes);
    void setClientPid(std::int32_t pid);
    // Hints of one evaluation: the right, the client's path and pid.
    void setRequest(const std::string& right, const std::string& clientPath, std::int32_t pid = 4321);
    void setContext(const std::string& key, std::optional<std::string> bytes);
    std::optional<std::string> context(const std::string& key) const;
    std::optional<AuthorizationContextFlags> contextFlags(const std::string& key) const;
    // The number of bytes the last SetContextValue of that key passed.
    std::size_t lastLength(const std::string& key) const;

    enum class Call { setResult, getContextValue, setContextValue, getHintValue, didDeactivate };
    void fail(Call call, OSStatus status, const std::string& key = {});

    std::vector<AuthorizationResult> results;
    std::vector<SFAuthorizationPluginView*> viewsShown;
    int deactivations = 0;
    // Clears results, views shown and the context, keeps the hints.
    void newEvaluation();

  private:
    static FakeAuthorizationEngine& of(AuthorizationEngineRef engine);
    OSStatus failure(Call call, const std::string& key) const;

    AuthorizationCallbacks callbacks_{};
    std::map<std::string, std::string> hints_;
    std::map<std::string, std::pair<AuthorizationContextFlags, std::string>> context_;
    std::map<std::string, std::size_t> lengths_;
    std::map<std::pair<Call, std::string>, OSStatus> failures_;
    AuthorizationValue handedOut_{};
    std::string handedOutBytes_;
};

}  // namespace qm::authplugin::testing
