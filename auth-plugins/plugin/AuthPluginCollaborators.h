#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth-plugins/plugin/AuthPluginCommunication.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMSystemInfoSource.h"

namespace qm::authplugin {

// The two application lists of the elevation configuration the mechanism
// reads: entries are prefixes of client paths.
struct ElevationApplicationLists {
    std::set<std::string> allowedApplications;
    std::set<std::string> skippedApplications;
};

// What the plug-in takes from its host process and the system; the entry
// wires the real ones, tests their own.
struct AuthPluginCollaborators {
    std::shared_ptr<Clock> clock;
    // The version of the operating system, minor included.
    std::function<QMOperatingSystemVersion()> osVersion;
    // The user the hosting process acts for.
    std::function<std::string()> hostUserName;
    // The elevation configuration's application lists; none when neither the
    // stored nor the built-in configuration can be had.
    std::function<std::optional<ElevationApplicationLists>()> elevationConfiguration;
    // A local user's name and password, checked against the directory.
    std::function<bool(const std::string& username, const std::string& password)> verifyCredentials;
    // Throw when the directory cannot answer.
    std::function<bool(const std::string& username)> isAdmin;
    std::function<std::vector<std::string>(bool includeFullNames)> getAdminUsernames;
    std::function<std::shared_ptr<AuthPluginCommunication>()> makeLink;
    std::chrono::nanoseconds replyLimit = std::chrono::seconds(10);

    // The host's and the system's own.
    static AuthPluginCollaborators defaults();
};

}  // namespace qm::authplugin
