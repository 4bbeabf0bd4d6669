// The UI agent: one per user session, started by the launch runner from its
// job "com.quillmark.app.UIAgent" as the session's user. It has no main
// window and no arguments, keeps the link with the agent while its user's
// session is the one in front, and ends on SIGTERM with status 0.
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <string>
#include <vector>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/ui/MainThreadBridge.h"
#include "platform/ui/WindowStyle.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMBundleVersion.h"
#include "shared/ui/AlertDialogs.h"
#include "shared/ui/QMWindowHelpers.h"
#include "shared/ui/QtAlertPresenter.h"
#include "ui-agent/AppControlHub.h"
#include "ui-agent/AppControlManager.h"
#include "ui-agent/AppDelegate.h"
#include "ui-agent/UIAgentApplication.h"

namespace {

// The name of the user the process runs as: the account directory's record
// of its uid (a system root's own accounts under one), else the login
// name its launch job was given.
std::string processUserName() {
    const std::string uid = std::to_string(::geteuid());
    try {
        const auto users = qm::accountDirectory()->usersWithUniqueID(uid);
        if (!users.empty()) return users.front().name;
    } catch (const std::exception&) {
    }
    if (const auto user = qm::environmentSetting("USER"); user && !user->empty()) return *user;
    return uid;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qm;
    using namespace qm::uiagent;
    // Before any thread starts, so that every thread inherits the mask.
    UIAgentApplication::holdTerminationSignal();

    QApplication application(argc, argv);
    WindowStyle::apply(application);
    // Before any window: each shows the icon it finds then.
    if (const auto bundle = mainBundlePath()) setApplicationIconFromBundle(bundle->string());
    MainThreadBridge mainThreadBridge;
    AlertDialogs::setPresenter(std::make_shared<QtAlertPresenter>());

    AppDelegate::Collaborators collaborators;
    collaborators.makeHub = [](std::shared_ptr<UIAgentMessage> message) -> std::shared_ptr<AppDelegateHub> {
        return std::make_shared<AppControlHub>(AppControlManager::create(std::move(message)));
    };
    collaborators.userName = processUserName();
    const auto delegate = AppDelegate::create(std::move(collaborators));

    Logger::setLogFileName("Quillmark-UIAgent.log");
    Logger::setUseUserLibrary(true);
    const auto logger = Logger::shared();
    logger->info(std::string(39, '-'));
    logger->info("Starting Quillmark UI Agent. Version: " +
                 getCurrentVersion().value_or("error getting Quillmark UI Agent version") + ", build " +
                 getCurrentBuild().value_or("error getting Quillmark UI Agent build number"));

    UIAgentApplication uiAgent(application, delegate);
    // As the application's delegate hears it: once the loop runs.
    DispatchQueue::main().async([delegate] { delegate->applicationDidFinishLaunching(); });
    return uiAgent.exec();
}
