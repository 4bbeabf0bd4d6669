#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/UserDefaults.h"
#include "platform/root/ProcessWide.h"

namespace qm {

// The agent's values that outlive a run, each bound to one key of the
// agent's user-defaults domain. Absent means the key does not exist: a
// getter never makes up a default, and setting none removes the key.
class AgentGlobalSettings {
  public:
    explicit AgentGlobalSettings(std::shared_ptr<UserDefaults> defaults);

    std::optional<bool> applicationsDatabaseSaveCompleted() const;
    void setApplicationsDatabaseSaveCompleted(std::optional<bool> value);
    std::optional<bool> baselineComplete() const;
    void setBaselineComplete(std::optional<bool> value);
    std::optional<std::string> customApiServer() const;
    void setCustomApiServer(std::optional<std::string> value);
    std::optional<int64_t> authRightsVersion() const;
    void setAuthRightsVersion(std::optional<int64_t> value);
    std::optional<int64_t> applicationPolicyVersion() const;
    void setApplicationPolicyVersion(std::optional<int64_t> value);
    std::optional<int64_t> storagePolicyVersion() const;
    void setStoragePolicyVersion(std::optional<int64_t> value);
    std::optional<int64_t> networkPolicyVersion() const;
    void setNetworkPolicyVersion(std::optional<int64_t> value);
    std::optional<std::string> lastKnownUIAgentVersion() const;
    void setLastKnownUIAgentVersion(std::optional<std::string> value);
    std::optional<std::string> lastKnownUIAgentBuild() const;
    void setLastKnownUIAgentBuild(std::optional<std::string> value);
    std::optional<bool> groupKeyVerified() const;
    void setGroupKeyVerified(std::optional<bool> value);
    std::optional<std::string> groupKey() const;
    void setGroupKey(std::optional<std::string> value);
    std::optional<std::string> requestEmail() const;
    void setRequestEmail(std::optional<std::string> value);
    std::optional<std::string> updateHash() const;
    void setUpdateHash(std::optional<std::string> value);

    // Removes all thirteen keys; values held in memory elsewhere stay.
    void resetAll();

  private:
    void setBool(std::string_view key, std::optional<bool> value);
    void setInteger(std::string_view key, std::optional<int64_t> value);
    void setString(std::string_view key, const std::optional<std::string>& value);

    std::shared_ptr<UserDefaults> defaults_;
};

// The agent process's standard user-defaults domain, "com.quillmark.app.agent".
std::shared_ptr<UserDefaults> agentUserDefaults();

// Test seam: installs a domain for the lifetime of the object, then restores the previous one.
class ScopedAgentUserDefaults : public ProcessWide<UserDefaults>::Scoped {
  public:
    explicit ScopedAgentUserDefaults(std::shared_ptr<UserDefaults> defaults);
};

}  // namespace qm
