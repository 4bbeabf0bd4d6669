#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/InstalledPaths.h"
#include "shared/elevation/ElevationConfiguration.h"
#include "shared/foundation/QMSystemInfoSource.h"

namespace qm {

class Authorization;
class UserDefaults;

// Puts the authentication components into the system and takes them out
// again: the authorization plug-in and the rights that send administrator
// prompts through it, and the PAM module with the sudo and sudoers entries
// that send `sudo` through it. Nothing is remembered in memory: every
// question is answered from the system files and the rights database.
//
// The PAM entry is the module line, a fixed marker comment and a guard that
// lets only root and the admin group's members go on to the password step.
// The module line is "sufficient", and the module answers "ignore" both for a
// user the policy denies and for one it has no answer for; without the guard
// such a user would fall through to his own password and become root. The
// entry is found by the module line and the marker, whatever group its guard
// names, since the group may change between install and removal.
class AuthManager {
  public:
    struct ComponentDigests {
        // SHA-256 of the shipped plug-in executable and PAM module, as
        // hexadecimal text; an empty digest matches nothing.
        std::string authPlugin;
        std::string authModule;
    };
    // The operating system's version, asked each time a gate depends on it.
    using OSVersionProvider = std::function<QMOperatingSystemVersion()>;

    static constexpr const char* kResetCommand = "security authorizationdb reset";

    static constexpr const char* kPluginInstallPath = installed::authPluginBundle.data();
    static constexpr const char* kModuleFolder = installed::authModuleFolder.data();
    static constexpr const char* kModuleInstallPath = installed::authModule.data();
    // PAM's own module folder, where it looks for a module the PAM line
    // names without a path; it holds a link to the installed module.
    static constexpr const char* kPamModulesFolder = QM_PAM_MODULES_FOLDER;
    static constexpr const char* kPamLine = "auth sufficient QuillmarkAuthModule.dylib\n";
    static constexpr const char* kPamGuardMarker =
        "# QuillmarkAuthModule: only root and administrators past here\n";
    // The guard's two lines begin so: root skips the group test, everyone
    // else must be in the admin group to reach the password step.
    static constexpr const char* kPamRootGuard =
        "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0\n";
    static constexpr const char* kPamGroupGuardPrefix = "auth requisite pam_succeed_if.so ";
    static constexpr const char* kSudoPamPath = "/etc/pam.d/sudo";
    static constexpr const char* kAuthorizationPamPath = "/etc/pam.d/authorization";
    static constexpr const char* kSudoersPath = "/etc/sudoers";
    static constexpr const char* kSudoersBeginMarker = "\n## QuillmarkConfig begin\n";
    static constexpr const char* kSudoersEndMarker = "## QuillmarkConfig end\n";
    static constexpr const char* kSudoersLine = "%staff ALL=(ALL) ALL\n";
    static constexpr std::int64_t kAuthRightsVersion = 1;

    static QMOperatingSystemVersion defaultOSVersion() { return {14, 0, 0}; }
    // The digests of the components shipped with this build.
    static ComponentDigests shippedDigests();
    // The admin group as the account directory names it.
    static std::string defaultAdminGroupName();

    explicit AuthManager(std::string resetCommand = kResetCommand,
                         OSVersionProvider osVersion = defaultOSVersion,
                         ComponentDigests digests = shippedDigests(),
                         std::string adminGroupName = defaultAdminGroupName(),
                         std::shared_ptr<UserDefaults> agentDefaults = nullptr);
    virtual ~AuthManager();

    // The configuration whose rights the components were set up for.
    std::optional<ElevationConfiguration> elevationConfiguration() const;
    void setElevationConfiguration(std::optional<ElevationConfiguration> configuration);
    const std::string& resetCommand() const { return resetCommand_; }

    // The whole PAM entry: module line, marker and guard for the admin group.
    std::string pamEntry() const;
    // Whether the file holds the PAM entry: the module line, read by PAM as a
    // line of its own, followed by the marker.
    static bool pamConfigContainsEntry(const std::string& path);
    // The PAM services sudo authenticates through: "/etc/pam.d/sudo" and
    // every other file of that folder whose name begins with "sudo".
    static std::vector<std::string> sudoPamPaths();

    // --- Components and sudo elevation ---

    bool installAuthComponents();
    bool installAuthPlugin();
    bool installAuthModule();
    void removeAuthModule();
    bool isAuthPluginCurrent() const;
    bool isAuthModuleCurrent() const;
    // On when every sudo PAM service holds the entry and sudoers holds the
    // grant as a line sudo reads (not in a comment).
    static bool isSudoElevationEnabled();
    // Also puts the admin group into a guard that names another one; fails,
    // changing nothing, when the group's name is not one word of a PAM line.
    bool enableSudoComponents();
    void setSudoElevation(bool enabled);
    virtual void disableAllElevationComponents();
    // Takes every component out for good, each step whatever the one before
    // did: the sudoers grant and the PAM entries with their guard, the module
    // and its link in PAM's folder, the plug-in's rights (through the
    // configuration held, when there is one) with the system's default rights
    // restored, the plug-in bundle, and the rights version.
    void uninstallAuthComponents();

    // --- Text files, edited in place (paths are used as given) ---

    // The edits work on whole lines, ended by a line feed only, as PAM and
    // sudo read them; a line in a comment counts for nothing, and the bytes
    // of every line an edit does not own stay as they were.
    static bool configContains(const std::string& path, const std::string& text);
    // Inserts the text after a leading comment line, else first, unless the
    // file already holds its first line, read as a line of its own, followed
    // by its second (the module line and the marker of the PAM entry).
    static bool addToPamConfig(const std::string& path, const std::string& line);
    // Removes the last run of lines equal to the text's, ignoring case.
    static void removeFromConfig(const std::string& path, const std::string& text);
    // Removes every PAM entry, each with whatever guard follows its marker.
    static void removePamEntry(const std::string& path);
    static bool addSudoersBlock(const std::string& path, const std::vector<std::string>& lines);
    static bool isSudoersBlockInstalled(const std::vector<std::string>& lines, const std::string& content);
    // False when the file cannot be edited or its markers make no block.
    static bool removeSudoersBlock(const std::string& path);
    static void removeItemIfExists(const std::string& path);

    // --- Plug-in rights ---

    bool enableAuthPlugin();
    bool isAuthPluginEnabled() const;
    // The authorization may be none.
    void removeAuthPluginRights(Authorization* authorization);
    void resetAuthorizationDatabase();
    void restoreDefaultRights();

  private:
    bool osVersionAtLeast(std::int64_t major, std::int64_t minor) const;
    // The file's bytes, or none after an error line.
    static std::optional<std::string> readConfig(const std::string& path);
    static bool sudoersGrantInForce();
    // The grant in force and some sudo service holding the entry: what
    // turning sudo elevation off takes away.
    static bool sudoEntriesPresent();
    // False, the PAM guard left in place, when the grant could not be taken out.
    static bool removeSudoEntries();
    // Rewrites the guard of a sudo PAM entry when it names another group
    // than the admin group (the group is a setting and may have changed).
    bool putPamGuardInPlace(const std::string& path);
    std::unique_ptr<Authorization> makeAuthorization() const;

    const std::string resetCommand_;
    const OSVersionProvider osVersion_;
    const ComponentDigests digests_;
    const std::string adminGroupName_;
    const std::shared_ptr<UserDefaults> agentDefaults_;

    mutable std::mutex mutex_;
    std::optional<ElevationConfiguration> elevationConfiguration_;
};

}  // namespace qm
