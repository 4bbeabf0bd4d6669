#pragma once

#include <sys/types.h>

#include <cstddef>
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
    std::optional<bool> groupKeyVerified() const;
    void setGroupKeyVerified(std::optional<bool> value);
    std::optional<std::string> groupKey() const;
    void setGroupKey(std::optional<std::string> value);

    // What a user's programs keep with the agent, each user's apart, by the
    // kernel's uid of the program that sent it: one user's values never
    // reach another's programs nor decide for them. All of them are kept
    // under one key of the device's file, which reads as empty as a whole
    // once it is too large: a value longer than kMaximumUserValueBytes, or a
    // value for one user more than kMaximumUsers already hold, is refused
    // (false) and nothing changes. Removing a value is never refused.
    static constexpr std::size_t kMaximumUserValueBytes = 512;
    static constexpr std::size_t kMaximumUsers = 32;
    std::optional<std::string> lastKnownUIAgentVersion(uid_t user) const;
    bool setLastKnownUIAgentVersion(uid_t user, std::optional<std::string> value);
    std::optional<std::string> lastKnownUIAgentBuild(uid_t user) const;
    bool setLastKnownUIAgentBuild(uid_t user, std::optional<std::string> value);
    std::optional<std::string> requestEmail(uid_t user) const;
    bool setRequestEmail(uid_t user, std::optional<std::string> value);
    std::optional<std::string> updateHash(uid_t user) const;
    bool setUpdateHash(uid_t user, std::optional<std::string> value);

    // Removes every key, the users' values and the device-wide ones earlier
    // versions kept of them among them; values held in memory elsewhere stay.
    void resetAll();

  private:
    void setBool(std::string_view key, std::optional<bool> value);
    void setInteger(std::string_view key, std::optional<int64_t> value);
    void setString(std::string_view key, const std::optional<std::string>& value);
    std::optional<std::string> userString(uid_t user, std::string_view name) const;
    bool setUserString(uid_t user, std::string_view name, const std::optional<std::string>& value);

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
