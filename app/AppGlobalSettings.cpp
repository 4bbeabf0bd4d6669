/*
 * Keeps three optional values in one user defaults domain and hands out a process-wide instance
 * bound to the running user's home. Each setter takes an optional and either writes the key or
 * removes it, so clearing a setting leaves the same state as never having written it.
 * ScopedAppGlobalSettings works on the same holder that shared() reads.
 */
#include "app/AppGlobalSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "shared/base/Logger.h"

namespace qm::app {
namespace {

// constinit rules out dynamic initialisation, so the holder is ready even for code that runs in
// another file's static initialisers.
constinit ProcessWide<AppGlobalSettings> sharedSettings([]() -> std::shared_ptr<AppGlobalSettings> {
    return std::make_shared<AppGlobalSettings>(AppGlobalSettings::currentUserHome());
});

}  // namespace

AppGlobalSettings::AppGlobalSettings(const std::string& home)
    : defaults_(domain, home + "/Library/Preferences") {}

std::string AppGlobalSettings::currentUserHome() {
    // Only an absolute path counts: an empty HOME or one such as "quill" falls through to the
    // account lookup.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    // The strings in entry point into this buffer, so it must outlive the copy of pw_dir into the
    // returned string.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found left null when the user has no entry, hence both checks.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir == '/')
        return found->pw_dir;
    return "/var/empty";
}

std::shared_ptr<AppGlobalSettings> AppGlobalSettings::shared() {
    return sharedSettings.get();
}

std::optional<bool> AppGlobalSettings::groupKeyVerified() const {
    return defaults_.boolForKey(groupKeyVerifiedKey);
}

void AppGlobalSettings::setGroupKeyVerified(std::optional<bool> value) {
    if (value)
        defaults_.setBool(groupKeyVerifiedKey, *value);
    else
        defaults_.removeObject(groupKeyVerifiedKey);
}

std::optional<std::string> AppGlobalSettings::lastKnownUIAgentVersion() const {
    return defaults_.stringForKey(lastKnownUIAgentVersionKey);
}

void AppGlobalSettings::setLastKnownUIAgentVersion(std::optional<std::string> value) {
    setText(lastKnownUIAgentVersionKey, value);
}

std::optional<std::string> AppGlobalSettings::lastKnownUIAgentBuild() const {
    return defaults_.stringForKey(lastKnownUIAgentBuildKey);
}

void AppGlobalSettings::setLastKnownUIAgentBuild(std::optional<std::string> value) {
    setText(lastKnownUIAgentBuildKey, value);
}

void AppGlobalSettings::setText(const char* key, const std::optional<std::string>& value) {
    if (value)
        defaults_.setString(key, *value);
    else
        defaults_.removeObject(key);
}

// Keys are cleared one by one, so a setting added later has to be added here too.
void AppGlobalSettings::removeAll() {
    Logger::shared()->info("App Global Settings: Removing settings...");
    setGroupKeyVerified(std::nullopt);
    setLastKnownUIAgentVersion(std::nullopt);
    setLastKnownUIAgentBuild(std::nullopt);
}

ScopedAppGlobalSettings::ScopedAppGlobalSettings(std::shared_ptr<AppGlobalSettings> settings)
    : ProcessWide<AppGlobalSettings>::Scoped(sharedSettings, std::move(settings)) {}

}  // namespace qm::app
