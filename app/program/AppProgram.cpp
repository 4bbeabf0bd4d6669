#include "app/program/AppProgram.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QSocketNotifier>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/AgentExtensionActivation.h"
#include "app/AppGlobalSettings.h"
#include "app/CommandLineArgs.h"
#include "app/GroupKeyRegistration.h"
#include "app/Installer.h"
#include "app/UninstallCommand.h"
#include "app/Uninstaller.h"
#include "app/program/ApplicationInstances.h"
#include "app/program/ConsoleSessionWatch.h"
#include "app/widgets/AppWindowHolders.h"
#include "app/widgets/GroupKeyWindow.h"
#include "app/widgets/StatusBarMenu.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/identity/AccountDirectory.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/SystemPath.h"
#include "platform/ui/MainThreadBridge.h"
#include "platform/ui/Screens.h"
#include "platform/ui/WindowStyle.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/UserInfoHelper.h"
#include "shared/ui/AlertDialogs.h"
#include "shared/ui/QMWindowHelpers.h"
#include "shared/ui/QtAlertPresenter.h"

namespace qm::app {
namespace {

// The name of the user this process runs as, from the accounts of the
// system root the programs run under (the machine's own without one), so
// that it is compared with the console user those same accounts name.
std::string processUserName() {
    try {
        const auto users = accountDirectory()->usersWithUniqueID(std::to_string(::getuid()));
        if (!users.empty()) return users.front().name;
    } catch (const std::exception&) {
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return found->pw_name;
    return std::to_string(::getuid());
}

// By the process's user as the kernel gives it, which is what the agent
// judges its requests by.
UserStanding processUserStanding() {
    if (::getuid() == 0) return UserStanding::root;
    return UserInfoHelper::isAdminUserId(::getuid()) ? UserStanding::administrator : UserStanding::standard;
}

// SIGTERM reaches the main thread through a pipe: the handler only writes.
int terminationPipe[2] = {-1, -1};

void takeTermination(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

// The "-uninstall" command over the delegate's link. Its ends reach the
// program through the main queue, so an end met before the main loop runs
// is not lost; after the deactivation the installer's report ends it.
std::function<void(std::shared_ptr<AppCommunication>)> uninstallCommand(std::vector<std::string> arguments,
                                                                        std::function<void(int)> terminate) {
    // The installer's requests hold it weakly: it must outlive the command,
    // whose last step only submits the deactivation, or the report that ends
    // the program finds nobody and the program waits until it is killed.
    auto installer = std::make_shared<std::shared_ptr<AgentExtensionActivation>>();
    return [arguments = std::move(arguments), terminate = std::move(terminate),
            installer](std::shared_ptr<AppCommunication> link) {
        UninstallCommandCollaborators command;
        command.arguments = arguments;
        command.uninstaller.removeApplicationSettings = [] { AppGlobalSettings::shared()->removeAll(); };
        const auto exit = [terminate](int status) {
            DispatchQueue::main().async([terminate, status] { terminate(status); });
        };
        command.exit = exit;
        auto agent = uninstallLinkOver(std::move(link));
        const auto extension = AgentExtensionActivation::create(
            {}, exit, {}, recoverFromFailedRemoval(agent, command.uninstaller),
            command.uninstaller.removeApplicationSettings);
        *installer = extension;
        command.deactivateExtension = [extension] { extension->uninstall(); };
        command.withdrawDeactivation = [extension](const std::string& why) {
            extension->withdrawUninstall(why);
        };
        runUninstallCommand(std::move(agent), std::move(command));
    };
}

}  // namespace

std::string AppProgram::bundlePathOf(const std::string& executablePath) {
    return std::filesystem::path(executablePath).parent_path().parent_path().parent_path().string();
}

std::string AppProgram::currentExecutablePath() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

AppDelegateCollaborators AppProgram::systemCollaborators(std::vector<std::string> arguments,
                                                         const std::string& bundlePath) {
    AppDelegateCollaborators made;
    made.arguments = std::move(arguments);
    made.bundlePath = bundlePath;
    made.runningApplicationCount = [] {
        return countApplicationInstances(systemPath(installed::applicationExecutable), ::getuid(),
                                         *currentProcessInfoSource());
    };
    made.userName = [] { return processUserName(); };
    made.administrator.standing = processUserStanding;
    made.administrator.requestRight = [] {
        return Uninstaller::requestAdministratorRightFromEngine() == errAuthorizationSuccess;
    };
    made.openURL = [](const std::string& text) {
        const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty()) return false;
        QDesktopServices::openUrl(url);
        return true;
    };
    const std::string icon = bundlePath + "/Contents/Resources/" + StatusBarMenu::iconName + ".png";
    made.makeStatusMenu =
        [icon](std::weak_ptr<StatusMenuActions> actions) -> std::shared_ptr<AppStatusMenuControl> {
        return StatusBarMenu::make(icon, std::move(actions));
    };
    made.makeBlockedItemsWindow = [](std::weak_ptr<BlockedItemsModelDelegate> delegate) {
        return std::make_shared<BlockedItemsWindowHolder>(std::move(delegate));
    };
    made.makeRealtimeUnifiedAuditWindow = [](std::weak_ptr<RealtimeUnifiedAuditModelDelegate> delegate) {
        return std::make_shared<RealtimeUnifiedAuditWindowHolder>(std::move(delegate));
    };
    made.sessionWatch = std::make_shared<ConsoleSessionWatch>(processUserName(), consoleUserProvider());
    // The installer's and the group key window's end of the application:
    // the main loop ends, then the delegate's termination step runs.
    const auto quit = [] { DispatchQueue::main().async([] { QCoreApplication::exit(0); }); };
    made.makeExtensionInstaller = [quit](std::weak_ptr<AppDelegate> delegate) {
        return AgentExtensionActivation::create(std::move(delegate), [quit](int) { quit(); });
    };
    made.makeGroupKeyCheck = [quit, arguments = made.arguments](std::weak_ptr<AppDelegate> delegate) {
        GroupKeyVerifier::Collaborators verifier;
        verifier.arguments = arguments;
        return GroupKeyRegistration::create(
            std::move(delegate), std::move(verifier), [quit](std::weak_ptr<GroupKeyWindowDelegate> window) {
                return std::make_shared<GroupKeyWindow>(std::move(window), GroupKeyWindow::Actions{{}, quit});
            });
    };
    made.companionUpdater = std::make_shared<Installer>();
    return made;
}

void AppProgram::run(int argc, char** argv, const Seams& seams) {
    std::vector<std::string> arguments(argv, argv + argc);
    CommandLineArgs::setArguments(arguments);
    const bool uninstallMode = CommandLineArgs::index(arguments, "-uninstall").has_value();
    const std::string bundlePath = bundlePathOf(currentExecutablePath());

    // The uninstall flow has no window of its own, only its alerts: a person
    // at the desktop who is not root sees them, anyone else (a terminal, a
    // script, root) reads them printed and needs no display.
    const bool alertsOnScreen =
        !uninstallMode || (uninstallMessagesAreAlerts(Uninstaller::processUserName(),
                                                      consoleUserProvider()->consoleUser().has_value()) &&
                           windowSystemAvailable());
    std::unique_ptr<QCoreApplication> application;
    if (!alertsOnScreen) {
        application = std::make_unique<QCoreApplication>(argc, argv);
        AlertDialogs::setPresenter(std::make_shared<PrintedAlertPresenter>());
    } else {
        auto gui = std::make_unique<QApplication>(argc, argv);
        WindowStyle::apply(*gui);
        // Before any window: each shows the icon it finds then.
        setApplicationIconFromBundle(bundlePath);
        // Closing an alert must not end the loop: the program ends with its
        // own status.
        gui->setQuitOnLastWindowClosed(false);
        AlertDialogs::setPresenter(std::make_shared<QtAlertPresenter>());
        application = std::move(gui);
    }
    MainThreadBridge bridge;

    Logger::setLogFileName("Quillmark-App.log");
    Logger::setUseUserLibrary(true);
    const auto info = BundleHelper::getInfoPlist(bundlePath);
    AppDelegate::logStartLines(info ? info->versionShort : std::nullopt,
                               info ? info->buildNumber : std::nullopt);

    auto collaborators =
        uninstallMode ? AppDelegateCollaborators{} : systemCollaborators(arguments, bundlePath);
    if (uninstallMode) {
        collaborators.arguments = arguments;
        collaborators.bundlePath = bundlePath;
        collaborators.runningApplicationCount = [] {
            return countApplicationInstances(systemPath(installed::applicationExecutable), ::getuid(),
                                             *currentProcessInfoSource());
        };
    }
    int status = 0;
    collaborators.terminate = [&status](int code) {
        status = code;
        QCoreApplication::exit(code);
    };
    if (uninstallMode)
        collaborators.runUninstallCommand = uninstallCommand(arguments, collaborators.terminate);
    if (seams.adjust) seams.adjust(collaborators);

    if (::pipe2(terminationPipe, O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = takeTermination;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    QSocketNotifier termination(terminationPipe[0], QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, [&status] {
        status = 0;
        QCoreApplication::exit(0);
    });

    const auto delegate = AppDelegate::create(std::move(collaborators));
    if (seams.made) seams.made(delegate);
    bool launched = delegate->applicationWillFinishLaunching();
    if (launched && status == 0) {
        delegate->applicationDidFinishLaunching();
        const int code = application->exec();
        if (status == 0) status = code;
    }
    delegate->applicationWillTerminate();
    // Worker threads may still be finishing a reply and logging it: the
    // process ends here, as the agent's does, without the static objects
    // they use being destroyed under them.
    std::_Exit(status);
}

}  // namespace qm::app
