/*
 * Finds the name of the user at the console and tells whether a uid belongs to that user. The name
 * comes from an environment setting or, failing that, from two state files read in turn: the seat
 * names its active session, whose file names the user. A scoped provider can replace this lookup,
 * and the uid check follows it because it asks through consoleUserProvider().
 */
#include "platform/identity/ConsoleUserProvider.h"

#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemPath.h"

namespace qm {
namespace {

// The value of KEY=value in a login-manager state file, or none.
std::optional<std::string> stateValue(const std::string& file, std::string_view key) {
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line)) {
        // The '=' must follow the key directly, so "ACTIVE_UID=1000" does not answer for "ACTIVE".
        // The size test comes first to keep the index in range. The first match wins.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

// A session identifier becomes a file name: nothing that could leave the
// sessions folder is accepted.
bool isPlainSessionId(std::string_view id) {
    // Dots are allowed below, so these two names need their own refusal; "c2" passes and "a/b"
    // fails.
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
        if (!plain) return false;
    }
    return true;
}

constinit ProcessWide<ConsoleUserProvider> installedProvider([]() -> std::shared_ptr<ConsoleUserProvider> {
    return std::make_shared<SessionConsoleUserProvider>();
});

}  // namespace

std::optional<std::string> SessionConsoleUserProvider::consoleUser() const {
    // An empty setting counts as unset and falls through to the session files.
    if (auto setting = environmentSetting("QUILLMARK_CONSOLE_USER"); setting && !setting->empty())
        return setting;
    const auto session = stateValue(systemPath("/run/systemd/seats/seat0"), "ACTIVE");
    if (!session || !isPlainSessionId(*session)) return std::nullopt;
    auto user = stateValue(systemPath("/run/systemd/sessions/" + *session), "USER");
    if (!user || user->empty()) return std::nullopt;
    return user;
}

std::shared_ptr<ConsoleUserProvider> consoleUserProvider() {
    return installedProvider.get();
}

ScopedConsoleUserProvider::ScopedConsoleUserProvider(std::shared_ptr<ConsoleUserProvider> provider)
    : Scoped(installedProvider, std::move(provider)) {}

// Compares uids as decimal text, 501 as "501", and accepts a match on any record bearing the
// console user's name.
bool isConsoleUserUid(uid_t uid) {
    try {
        const auto name = consoleUserProvider()->consoleUser();
        if (!name) return false;
        for (const auto& user : accountDirectory()->usersNamed(*name))
            if (user.attributes.uniqueID == std::to_string(uid)) return true;
    } catch (const std::exception&) {
        // An account directory that cannot answer names no console user.
    }
    return false;
}

}  // namespace qm
