/*
 * Starts application bundles as processes and turns URLs away, since this desktop has no handler
 * for them. LocalWorkspace logs each refusal before it answers false. The notification helper
 * checks that its address has a scheme, then passes it to whichever Workspace it was given.
 */
#include "ui-agent/Workspace.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/proc/Subprocess.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/Logger.h"

namespace qm::uiagent {

namespace {

// A URL begins with a scheme: a letter, then letters, digits, "+", "-" or
// ".", then ":".
bool formsURL(std::string_view text) {
    const auto colon = text.find(':');
    // A leading colon, as in ":x", means an empty scheme; refusing it here also keeps front() off
    // an empty view.
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view scheme = text.substr(0, colon);
    // Without the cast, a negative char would be undefined behaviour in isalpha.
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::all_of(scheme.begin(), scheme.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

bool LocalWorkspace::openFile(const std::string& path) {
    const auto info = BundleHelper::getInfoPlist(path);
    if (!info) {
        Logger::shared()->error("Workspace: No application to open at " + path);
        return false;
    }
    // Only SubprocessError becomes false; other exceptions reach the caller. True means started,
    // not finished.
    try {
        // Detached: the object reaps it in the background when it ends.
        Subprocess::spawn(info->executablePath, {});
        return true;
    } catch (const SubprocessError& error) {
        Logger::shared()->error("Workspace: Cannot open " + path + ". " + error.what());
        return false;
    }
}

bool LocalWorkspace::openURL(const std::string& url) {
    Logger::shared()->info("Workspace: No handler to open " + url);
    return false;
}

void NotificationAccessHelper::openNotificationSettings(Workspace& workspace) {
    if (!formsURL(notificationSettingsURL)) {
        Logger::shared()->error("Can't create Notifications url to open");
        return;
    }
    workspace.openURL(notificationSettingsURL);
}

}  // namespace qm::uiagent
