#include "auth-plugins/plugin/AuthPluginCollaborators.h"

#include <pwd.h>
#include <unistd.h>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/security/authorization/AuthorizationPlugin.h"
#include "shared/base/UserInfoHelper.h"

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

}  // namespace

AuthPluginCollaborators AuthPluginCollaborators::defaults() {
    AuthPluginCollaborators collaborators;
    collaborators.clock = currentClock();
    collaborators.osVersion = [] { return makeHostSystemInfoSource(nullptr)->operatingSystemVersion(); };
    collaborators.hostUserName = servedUserName;
    // The stored elevation configuration is read by code the agent still
    // keeps to itself; until the plug-in can link it, no application list
    // applies and every client goes to the agent.
    collaborators.elevationConfiguration = [] { return std::optional<ElevationApplicationLists>(); };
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
