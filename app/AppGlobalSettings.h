#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/UserDefaults.h"
#include "platform/root/ProcessWide.h"

namespace qm::app {

// The three values the main application keeps in the user's own defaults
// (domain "com.quillmark.app" in the user's Library), each absent until
// written. Thread safety is the user defaults' own.
class AppGlobalSettings {
  public:
    static constexpr const char* domain = "com.quillmark.app";
    static constexpr const char* groupKeyVerifiedKey = "GroupKeyVerified";
    static constexpr const char* lastKnownUIAgentVersionKey = "LastKnownUIAgentVersion";
    static constexpr const char* lastKnownUIAgentBuildKey = "LastKnownUIAgentBuild";

    // `home` is the user's home as the system names it; the defaults live in
    // its "Library/Preferences" (through systemPath, like every fixed path).
    explicit AppGlobalSettings(const std::string& home);

    // The home of the user who runs this process: $HOME when set, else the
    // account's home; "/var/empty" when neither is known, so nothing of
    // another user's is ever read.
    static std::string currentUserHome();
    // Made on first use for the current user's home.
    static std::shared_ptr<AppGlobalSettings> shared();

    std::optional<bool> groupKeyVerified() const;
    void setGroupKeyVerified(std::optional<bool> value);
    std::optional<std::string> lastKnownUIAgentVersion() const;
    void setLastKnownUIAgentVersion(std::optional<std::string> value);
    std::optional<std::string> lastKnownUIAgentBuild() const;
    void setLastKnownUIAgentBuild(std::optional<std::string> value);

    // Logs its line and makes all three absent.
    void removeAll();

    const UserDefaults& defaults() const { return defaults_; }

  private:
    void setText(const char* key, const std::optional<std::string>& value);

    UserDefaults defaults_;
};

// Test seam: installs settings for the lifetime of the object.
class ScopedAppGlobalSettings : public ProcessWide<AppGlobalSettings>::Scoped {
  public:
    explicit ScopedAppGlobalSettings(std::shared_ptr<AppGlobalSettings> settings);
};

}  // namespace qm::app
