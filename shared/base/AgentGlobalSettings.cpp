/*
 * Reads and writes the agent's lasting values through one shared UserDefaults object, with no copy
 * of them held here. Device-wide values go straight to a key of their own through the three small
 * typed setters. Values kept per user take a longer path: one key holds a JSON text of users by
 * uid, which usersOf parses, userString looks into and setUserString changes and writes back whole
 * under a process-wide mutex. The domain itself comes from agentUserDefaults(), whose holder
 * tightens the file's access when it makes the object and which a test can swap.
 */
#include "shared/base/AgentGlobalSettings.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared/base/Logger.h"
#include "shared/foundation/QMFileAccess.h"

namespace qm {
namespace {

// These texts are the names on disk: a changed one leaves the stored value behind under the old
// name, and the getter then finds none.
constexpr std::string_view kApplicationsDatabaseSaveCompleted = "ApplicationsDatabaseSaveCompleted";
constexpr std::string_view kBaselineComplete = "BaselineComplete";
constexpr std::string_view kCustomApiServer = "CustomApiServer";
constexpr std::string_view kAuthRightsVersion = "AuthRightsVersion";
constexpr std::string_view kApplicationPolicyVersion = "ApplicationPolicyVersion";
constexpr std::string_view kStoragePolicyVersion = "StoragePolicyVersion";
constexpr std::string_view kNetworkPolicyVersion = "NetworkPolicyVersion";
// Device-wide keys of the users' values that earlier versions kept; a file
// that still holds them starts as before, and they are no longer read.
constexpr std::string_view kLastKnownUIAgentVersion = "LastKnownUIAgentVersion";
// Like its neighbours for version, email and hash, this name now serves inside a user's entry of
// the UserSettings text, while resetAll also removes it as a device-wide key.
constexpr std::string_view kLastKnownUIAgentBuild = "LastKnownUIAgentBuild";
// This key and GroupKey are still read and written device-wide, by their own getters and setters
// below.
constexpr std::string_view kGroupKeyVerified = "GroupKeyVerified";
constexpr std::string_view kGroupKey = "GroupKey";
constexpr std::string_view kRequestEmail = "RequestEmail";
constexpr std::string_view kUpdateHash = "UpdateHash";
// {"<uid>": {"<name>": "<text>", ...}, ...}, the names those of the keys above.
constexpr std::string_view kUserSettings = "UserSettings";

// A change reads, changes and writes the users' key whole: one at a time.
std::mutex userSettingsMutex;

// Gives an object in every case, so callers can search it without a check. A missing key, broken
// JSON or JSON of another kind, such as "[1]", reads as no users, and the next accepted change
// then writes over that text.
nlohmann::json usersOf(const UserDefaults& defaults) {
    const auto text = defaults.stringForKey(kUserSettings);
    if (!text) return nlohmann::json::object();
    // With exceptions off, a parse failure yields a discarded value, which is_object() turns down
    // on the next line.
    auto users = nlohmann::json::parse(*text, nullptr, false);
    return users.is_object() ? users : nlohmann::json::object();
}

ProcessWide<UserDefaults> installedDefaults([]() -> std::shared_ptr<UserDefaults> {
    auto defaults = std::make_shared<UserDefaults>("com.quillmark.app.agent");
    // Every write leaves the file root's alone; one left readable by an
    // earlier release is taken back before it is next written.
    try {
        restrictFileAccess(defaults->filePath(), QMFileAccess{0600, 0}, false);
    } catch (const std::system_error& error) {
        // A failure is logged and the domain is still returned, so the agent keeps its settings
        // even when the access could not be changed.
        Logger::shared()->error(std::string("Agent settings: Cannot restrict ") + error.what());
    }
    return defaults;
});

}  // namespace

// The pointer must not be null, since the accessors use it unchecked. Ownership is shared, so
// several settings objects can work on one domain.
AgentGlobalSettings::AgentGlobalSettings(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

// False is a stored value and differs from none: after false the key exists, after none it is
// gone.
void AgentGlobalSettings::setBool(std::string_view key, std::optional<bool> value) {
    if (value) {
        defaults_->setBool(key, *value);
    } else {
        defaults_->removeObject(key);
    }
}

// Zero is stored like other numbers, so a version of 0 stays distinct from one never set.
void AgentGlobalSettings::setInteger(std::string_view key, std::optional<int64_t> value) {
    if (value) {
        defaults_->setInteger(key, *value);
    } else {
        defaults_->removeObject(key);
    }
}

// An empty text is stored as such; only none removes the key.
void AgentGlobalSettings::setString(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        defaults_->setString(key, *value);
    } else {
        defaults_->removeObject(key);
    }
}

std::optional<bool> AgentGlobalSettings::applicationsDatabaseSaveCompleted() const {
    return defaults_->boolForKey(kApplicationsDatabaseSaveCompleted);
}
void AgentGlobalSettings::setApplicationsDatabaseSaveCompleted(std::optional<bool> value) {
    setBool(kApplicationsDatabaseSaveCompleted, value);
}
std::optional<bool> AgentGlobalSettings::baselineComplete() const {
    return defaults_->boolForKey(kBaselineComplete);
}
void AgentGlobalSettings::setBaselineComplete(std::optional<bool> value) {
    setBool(kBaselineComplete, value);
}
std::optional<std::string> AgentGlobalSettings::customApiServer() const {
    return defaults_->stringForKey(kCustomApiServer);
}
void AgentGlobalSettings::setCustomApiServer(std::optional<std::string> value) {
    setString(kCustomApiServer, value);
}
std::optional<int64_t> AgentGlobalSettings::authRightsVersion() const {
    return defaults_->integerForKey(kAuthRightsVersion);
}
void AgentGlobalSettings::setAuthRightsVersion(std::optional<int64_t> value) {
    setInteger(kAuthRightsVersion, value);
}
std::optional<int64_t> AgentGlobalSettings::applicationPolicyVersion() const {
    return defaults_->integerForKey(kApplicationPolicyVersion);
}
void AgentGlobalSettings::setApplicationPolicyVersion(std::optional<int64_t> value) {
    setInteger(kApplicationPolicyVersion, value);
}
std::optional<int64_t> AgentGlobalSettings::storagePolicyVersion() const {
    return defaults_->integerForKey(kStoragePolicyVersion);
}
void AgentGlobalSettings::setStoragePolicyVersion(std::optional<int64_t> value) {
    setInteger(kStoragePolicyVersion, value);
}
std::optional<int64_t> AgentGlobalSettings::networkPolicyVersion() const {
    return defaults_->integerForKey(kNetworkPolicyVersion);
}
void AgentGlobalSettings::setNetworkPolicyVersion(std::optional<int64_t> value) {
    setInteger(kNetworkPolicyVersion, value);
}
std::optional<bool> AgentGlobalSettings::groupKeyVerified() const {
    return defaults_->boolForKey(kGroupKeyVerified);
}
void AgentGlobalSettings::setGroupKeyVerified(std::optional<bool> value) {
    setBool(kGroupKeyVerified, value);
}
std::optional<std::string> AgentGlobalSettings::groupKey() const {
    return defaults_->stringForKey(kGroupKey);
}
void AgentGlobalSettings::setGroupKey(std::optional<std::string> value) {
    setString(kGroupKey, value);
}
// Works on its own parsed copy from a single read, so it takes no lock. For uid 501 it looks under
// "501", then for the name; an entry that is no object or a value that is no text counts as
// absent.
std::optional<std::string> AgentGlobalSettings::userString(uid_t user, std::string_view name) const {
    const auto users = usersOf(*defaults_);
    const auto entry = users.find(std::to_string(user));
    if (entry == users.end() || !entry->is_object()) return std::nullopt;
    const auto value = entry->find(name);
    if (value == entry->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// False comes only from the two bounds, both checked before anything is written.
bool AgentGlobalSettings::setUserString(uid_t user, std::string_view name,
                                        const std::optional<std::string>& value) {
    // Counts bytes, not characters: 512 pass, 513 do not. With four names for each of 32 users,
    // the values come to at most 32 * 4 * 512 = 65536 bytes before JSON escaping and replaced
    // faults add to them.
    if (value && value->size() > kMaximumUserValueBytes) return false;
    // Held from the read to the write; otherwise two callers could start from the same text and
    // the later write would drop the earlier one's change.
    const std::lock_guard changing(userSettingsMutex);
    auto users = usersOf(*defaults_);
    const auto key = std::to_string(user);
    // Asked before users[key], which would insert the user and so hide that he is new.
    if (!users.contains(key)) {
        // Nothing to remove for an unknown user, so the stored text is not rewritten.
        if (!value) return true;
        // With 32 users held a 33rd is refused, while those already there can still change their
        // values.
        if (users.size() >= kMaximumUsers) return false;
    }
    auto& entry = users[key];
    // A new user's entry starts as null, and a damaged one may be of another kind; both become an
    // empty object before a name is set or erased.
    if (!entry.is_object()) entry = nlohmann::json::object();
    if (value) {
        entry[std::string(name)] = *value;
    } else {
        entry.erase(std::string(name));
        // A user without values gives up his place under the limit. This erase ends the life of
        // what entry refers to, so entry must not be used after it.
        if (entry.empty()) users.erase(key);
    }
    if (users.empty()) {
        // The last value's removal takes the key away too, instead of leaving "{}" behind.
        defaults_->removeObject(kUserSettings);
    } else {
        // A text a user sent that is not UTF-8 is kept with its faults replaced.
        defaults_->setString(kUserSettings,
                             users.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return true;
}

std::optional<std::string> AgentGlobalSettings::lastKnownUIAgentVersion(uid_t user) const {
    return userString(user, kLastKnownUIAgentVersion);
}
bool AgentGlobalSettings::setLastKnownUIAgentVersion(uid_t user, std::optional<std::string> value) {
    return setUserString(user, kLastKnownUIAgentVersion, value);
}
std::optional<std::string> AgentGlobalSettings::lastKnownUIAgentBuild(uid_t user) const {
    return userString(user, kLastKnownUIAgentBuild);
}
bool AgentGlobalSettings::setLastKnownUIAgentBuild(uid_t user, std::optional<std::string> value) {
    return setUserString(user, kLastKnownUIAgentBuild, value);
}
std::optional<std::string> AgentGlobalSettings::requestEmail(uid_t user) const {
    return userString(user, kRequestEmail);
}
bool AgentGlobalSettings::setRequestEmail(uid_t user, std::optional<std::string> value) {
    return setUserString(user, kRequestEmail, value);
}
std::optional<std::string> AgentGlobalSettings::updateHash(uid_t user) const {
    return userString(user, kUpdateHash);
}
bool AgentGlobalSettings::setUpdateHash(uid_t user, std::optional<std::string> value) {
    return setUserString(user, kUpdateHash, value);
}

void AgentGlobalSettings::resetAll() {
    // A key added above must be added here as well, or its value survives the reset. Removing
    // UserSettings drops all users' values at once.
    for (const std::string_view key :
         {kApplicationsDatabaseSaveCompleted, kAuthRightsVersion, kBaselineComplete, kCustomApiServer,
          kApplicationPolicyVersion, kStoragePolicyVersion, kNetworkPolicyVersion, kLastKnownUIAgentVersion,
          kLastKnownUIAgentBuild, kGroupKeyVerified, kGroupKey, kRequestEmail, kUpdateHash, kUserSettings})
        defaults_->removeObject(key);
}

// A settings object keeps the domain it was built with, so one made before a
// ScopedAgentUserDefaults does not move to the test's domain.
std::shared_ptr<UserDefaults> agentUserDefaults() {
    return installedDefaults.get();
}

ScopedAgentUserDefaults::ScopedAgentUserDefaults(std::shared_ptr<UserDefaults> defaults)
    : Scoped(installedDefaults, std::move(defaults)) {}

}  // namespace qm
