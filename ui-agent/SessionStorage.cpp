/*
 * Holds the session's settings and decides which API server requests go to. The shared instance is
 * created with the settings read from the user defaults, and a ScopedSessionStorage can put
 * another instance in its place.
 */
#include "ui-agent/SessionStorage.h"

#include "platform/defaults/UserDefaults.h"
#include "shared/base/Logger.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMServerFinder.h"

namespace qm::uiagent {
namespace {

constinit ProcessWide<SessionStorage> sharedStorage([]() -> std::shared_ptr<SessionStorage> {
    return std::make_shared<SessionStorage>(UserDefaultsManager::loadUIAgentSettings());
});

}  // namespace

std::optional<UIAgentSettings> UserDefaultsManager::loadUIAgentSettings(const UserDefaults& defaults) {
    auto requestEmail = defaults.stringForKey("RequestEmail");
    auto updateHash = defaults.stringForKey("UpdateHash");
    // Both keys or nothing: a stored address without an update hash is ignored too, and the
    // constructor then starts from default settings.
    if (!requestEmail || !updateHash) return std::nullopt;
    return UIAgentSettings{std::move(*requestEmail), std::move(*updateHash)};
}

std::optional<UIAgentSettings> UserDefaultsManager::loadUIAgentSettings() {
    return loadUIAgentSettings(UserDefaults(domain));
}

// Missing settings become a default UIAgentSettings, and a null finder is replaced by a new one.
SessionStorage::SessionStorage(std::optional<UIAgentSettings> settings,
                               std::shared_ptr<QMServerFinder> serverFinder)
    : apiServer_(QMNetworkConfig::Urls::DefaultApiHostname()),
      uiAgentSettings_(settings.value_or(UIAgentSettings{})),
      serverFinder_(serverFinder ? std::move(serverFinder) : std::make_shared<QMServerFinder>()) {}

std::shared_ptr<SessionStorage> SessionStorage::shared() {
    return sharedStorage.get();
}

void SessionStorage::setCustomApiServer(const std::string& value) {
    Logger::shared()->info("Session Storage: Setting custom API server to " + value);
    customApiServer_ = std::optional<std::string>(value);
}

void SessionStorage::setApiServer(const std::string& value) {
    Logger::shared()->debug("Session Storage: Setting API server to " + value);
    apiServer_ = value;
}

std::string SessionStorage::requestServer() const {
    // An empty custom server counts as none, so setting an empty string sends requests to the
    // regular API server again.
    if (auto custom = customApiServer(); custom && !custom->empty()) return *custom;
    return apiServer();
}

ScopedSessionStorage::ScopedSessionStorage(std::shared_ptr<SessionStorage> storage)
    : Scoped(sharedStorage, std::move(storage)) {}

}  // namespace qm::uiagent
