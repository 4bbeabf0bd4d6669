#include "auth-plugins/plugin/AuthPluginCollaborators.h"

#include <exception>
#include <memory>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/security/authorization/AuthorizationPlugin.h"
#include "shared/base/UserInfoHelper.h"
#include "shared/elevation/ElevationConfigurationManager.h"

namespace qm::authplugin {

namespace {

// The user the host acts for: the host is started for one user and says so;
// a process that was not started as a host acts for its own user.
std::string servedUserName() {
    if (auto served = environmentSetting(authapi::kAuthorizationHostServedUserVariable);
        served && !served->empty())
        return *served;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return {};
}

// The agent's stored configuration, else the built-in one. The file is
// opened, never made: the plug-in runs in the host's process and a file it
// made would stand in for the agent's.
std::optional<ElevationApplicationLists> readElevationConfiguration() {
    ElevationConfigurationManager manager(nullptr);
    try {
        manager.setElevationConfigurationDatabase(std::make_shared<ElevationConfigurationDatabase>(
            ElevationConfigurationDatabase::Opening::existingOnly));
    } catch (const std::exception&) {
        // Without a database the manager says so when asked.
    }
    auto configuration = manager.getElevationConfiguration();
    if (!configuration) configuration = manager.generateDefaultConfiguration();
    if (!configuration) return std::nullopt;
    return ElevationApplicationLists{std::move(configuration->allowedApplications),
                                     std::move(configuration->skippedApplications)};
}

}  // namespace

AuthPluginCollaborators AuthPluginCollaborators::defaults() {
    AuthPluginCollaborators collaborators;
    collaborators.clock = currentClock();
    collaborators.osVersion = [] { return makeHostSystemInfoSource(nullptr)->operatingSystemVersion(); };
    collaborators.hostUserName = servedUserName;
    collaborators.elevationConfiguration = readElevationConfiguration;
    collaborators.verifyCredentials = [](const std::string& username, const std::string& password) {
        return accountDirectory()->verifyPassword(username, password);
    };
    collaborators.isAdmin = [](const std::string& username) { return UserInfoHelper::isAdmin(username); };
    collaborators.getAdminUsernames = [](bool includeFullNames) {
        return UserInfoHelper::getAdminUsernames(includeFullNames);
    };
    collaborators.makeLink = [] { return std::make_shared<AuthPluginCommunication>(); };
    return collaborators;
}

}  // namespace qm::authplugin
