/*
 * Runs the application's launch, answers its status menu and serves the agent's requests, with one
 * link to the agent behind them. The launch makes windows and receivers first, connects the link,
 * and then in the background asks for the administrator right where needed, checks the
 * registration and has the extension installed. Once the link side has started,
 * installComponents() fetches the settings from the agent, lets the companion updater run and
 * sends the settings back. Menu changes and dialogs are handed to the main queue, and callbacks
 * hold the delegate weakly, so a late answer finds it gone rather than keeping it alive. The
 * start's answer about the right is shared with a later agent request under customApiMutex_.
 */
#include "app/AppDelegate.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/CommandLineArgs.h"
#include "app/FullDiskAccessHelper.h"
#include "platform/root/SystemPath.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/ui/AlertDialogs.h"

namespace qm::app {

// The menu as the link's side sees it: whatever status menu the launch made,
// or nothing before (and without) one. Main thread only.
class AppDelegate::MenuRelay : public AppStatusMenuControl {
  public:
    // The link side gets the relay in the delegate's constructor, before there is a menu to give
    // it. Setting the menu here reaches it without handing over a new object; a null menu turns
    // the calls below into no-ops.
    void setMenu(std::shared_ptr<AppStatusMenuControl> menu) { menu_ = std::move(menu); }
    void setSaveSystemLogsState(bool enabled, bool saving) override {
        if (menu_) menu_->setSaveSystemLogsState(enabled, saving);
    }
    void setMenuItemsEnabled(bool enabled) override {
        if (menu_) menu_->setMenuItemsEnabled(enabled);
    }
    void setDebugItemsVisible(bool visible) override {
        if (menu_) menu_->setDebugItemsVisible(visible);
    }

  private:
    std::shared_ptr<AppStatusMenuControl> menu_;
};

namespace {

const char* delegateBoolText(bool value) {
    return value ? "true" : "false";
}

// Blocks on a global queue can overlap and finish in any order, so steps that depend on each other
// have to stay in one block or follow from a callback.
DispatchQueue background() {
    return DispatchQueue::global(QualityOfService::background);
}

}  // namespace

// Does what the constructor cannot: the installer's maker takes a shared pointer to the delegate,
// and there is none until construction is over.
std::shared_ptr<AppDelegate> AppDelegate::create(AppDelegateCollaborators collaborators) {
    auto relay = std::make_shared<MenuRelay>();
    std::shared_ptr<AppDelegate> delegate(new AppDelegate(std::move(collaborators), relay));
    if (delegate->collaborators_.makeExtensionInstaller)
        delegate->installer_ = delegate->collaborators_.makeExtensionInstaller(delegate);
    // The delegate owns the link side and the link side owns this hook, so a strong pointer here
    // would be a cycle and neither would be freed.
    delegate->linkSide_->setAfterStart([weakSelf = std::weak_ptr<AppDelegate>(delegate)] {
        if (const auto self = weakSelf.lock()) self->installComponents();
    });
    return delegate;
}

// The later initialisers read collaborators_ and menuRelay_, not the parameters, which have been
// moved from by then. This needs those two members declared before the ones that use them, since
// members are built in the order of their declaration.
AppDelegate::AppDelegate(AppDelegateCollaborators collaborators, std::shared_ptr<MenuRelay> menuRelay)
    : collaborators_(std::move(collaborators)),
      appMessage_(std::make_shared<AppMessage>()),
      menuRelay_(std::move(menuRelay)),
      linkSide_(std::make_shared<AppDelegateCommunication>(menuRelay_, collaborators_.mainQueue)),
      agentProcessFinder_(collaborators_.communication.agentProcessFinder
                              ? collaborators_.communication.agentProcessFinder
                              : std::make_shared<SystemAgentProcessFinder>()) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::logStartLines(const std::optional<std::string>& version,
                                const std::optional<std::string>& build) {
    const auto logger = Logger::shared();
    logger->info(std::string(30, '-'));
    logger->info("Application: Starting Quillmark application. Version: " +
                 version.value_or("error getting Quillmark application version") + ", build " +
                 build.value_or("error getting Quillmark application build number"));
}

bool AppDelegate::argumentPresent(const char* option) const {
    return CommandLineArgs::index(collaborators_.arguments, option).has_value();
}

// Without a collaborator to ask, the user counts as root, and the callers then send their requests
// without asking for the right.
UserStanding AppDelegate::userStanding() const {
    const auto& standing = collaborators_.administrator.standing;
    return standing ? standing() : UserStanding::root;
}

// Without a way to ask, the answer is no. The call may wait for a person at a dialog, which is why
// the launch and the menu commands make it on a background queue.
bool AppDelegate::administratorRightGranted() const {
    const auto& request = collaborators_.administrator.requestRight;
    return request && request();
}

bool AppDelegate::insideApplicationsFolder() const {
    // A folder whose name merely begins like it ("/Applications Old") is
    // not the applications folder.
    const std::string folder = systemPath("/Applications");
    const std::string& bundle = collaborators_.bundlePath;
    // The length is compared first, so that the character after the folder's name exists. With
    // "/Applications", 13 characters long, "/Applications/Quillmark.app" has its slash at index 13
    // and passes; the bare folder fails on length.
    return bundle.size() > folder.size() && bundle.compare(0, folder.size(), folder) == 0 &&
           bundle[folder.size()] == '/';
}

// std::exit does not come back, but a given collaborator may. Callers therefore must not count on
// the process ending here and have to leave by themselves.
void AppDelegate::terminate(int status) {
    if (collaborators_.terminate)
        collaborators_.terminate(status);
    else
        std::exit(status);
}

// Returns false when this process should not go on launching. The uninstall run returns true, and
// applicationDidFinishLaunching() then stops at the same argument.
bool AppDelegate::applicationWillFinishLaunching() {
    const int running = collaborators_.runningApplicationCount ? collaborators_.runningApplicationCount() : 1;
    // The count includes this process, so 1 means it is alone and 2 means another copy runs.
    // Without a counter it is taken to be alone.
    if (running >= 2) {
        std::cout << alreadyRunning << std::endl;
        Logger::shared()->info(std::string("Application: ") + alreadyRunning);
        terminate(0);
        return false;
    }
    if (argumentPresent("-uninstall")) {
        // This link belongs to the uninstall flow; the delegate does not keep it.
        const auto link = AppCommunication::create(appMessage_, collaborators_.communication);
        // The link side is made the link's delegate directly here, not through setCommunication()
        // as in the normal launch.
        link->setDelegate(linkSide_);
        link->connectToAgent();
        if (collaborators_.runUninstallCommand)
            collaborators_.runUninstallCommand(link);
        else
            terminate(1);
    }
    return true;
}

// The status menu comes first, so it exists even when the application runs outside the
// applications folder. In that case the launch ends before a link is made, and menu commands that
// need one find none.
void AppDelegate::applicationDidFinishLaunching() {
    if (argumentPresent("-uninstall")) return;
    setupStatusBar();
    if (!insideApplicationsFolder()) {
        collaborators_.mainQueue.async([] {
            AlertDialogs::show(outsideApplicationsTitle, outsideApplicationsText, AlertStyle::critical);
        });
        return;
    }
    // The watch belongs to the collaborators the delegate owns, so its two callbacks hold the
    // delegate weakly to avoid a cycle.
    if (collaborators_.sessionWatch) {
        const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
        collaborators_.sessionWatch->start(
            [weakSelf] {
                if (const auto self = weakSelf.lock()) self->sessionBecameInactive();
            },
            [weakSelf] {
                if (const auto self = weakSelf.lock()) self->sessionBecameActive();
            });
    }
    const auto session = SessionStorage::shared();
    // The custom server is stored before the link is made, because the agent may ask for it as
    // soon as it is connected.
    const auto custom = CommandLineArgs::value(collaborators_.arguments, "-customApi");
    if (custom) session->setCustomApiServer(*custom);
    // The agent takes the server only from root or a process holding the
    // administrator right when the link comes up, which the extension's
    // activation below brings about: the right is asked for first.
    const bool customNeedsRight = custom && userStanding() != UserStanding::root;
    if (const auto name = CommandLineArgs::value(collaborators_.arguments, "-registerApiName"))
        session->setRegisterApiServer("https://" + *name + QMNetworkConfig::Urls::QuillmarkURLSuffix());

    // The check and the windows have to exist before the connect below: the agent can ask for a
    // group key or send audit events once the link is up.
    if (collaborators_.makeGroupKeyCheck) groupKeyCheck_ = collaborators_.makeGroupKeyCheck(weak_from_this());
    if (collaborators_.makeBlockedItemsWindow)
        blockedItemsWindow_ = collaborators_.makeBlockedItemsWindow(linkSide_);
    if (collaborators_.makeRealtimeUnifiedAuditWindow) {
        realtimeUnifiedAuditWindow_ = collaborators_.makeRealtimeUnifiedAuditWindow(linkSide_);
        if (realtimeUnifiedAuditWindow_)
            linkSide_->setRealtimeUnifiedAuditWindow(realtimeUnifiedAuditWindow_);
    }
    // The order matters up to connectToAgent(): the receiver of the agent's messages, the link's
    // application side and the installer's link are set before the first message can arrive.
    appMessage_->setDelegate(weak_from_this());
    const auto link = AppCommunication::create(appMessage_, collaborators_.communication);
    linkSide_->setCommunication(link);
    if (installer_) installer_->setAppCommunication(link);
    link->connectToAgent();

    // Asking for the right waits for a person, and the main thread must stay free to show dialogs
    // meanwhile. A refusal is reported, but the launch goes on to the registration check.
    background().async([weakSelf = weak_from_this(), customNeedsRight] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (customNeedsRight) {
            const bool granted = self->administratorRightGranted();
            {
                // The lock covers just the store, not the dialog before it. A refusal is stored as
                // well, since renewCustomApiRight() waits for an answer of either kind and would
                // otherwise wait on.
                const std::lock_guard lock(self->customApiMutex_);
                self->customApiRightAtStart_ = granted;
            }
            self->customApiAnswered_.notify_all();
            if (!granted) {
                Logger::shared()->error(
                    "Application: An administrator's authorization was not given. Quillmark Agent will not "
                    "take the custom API server.");
                // Otherwise a mistyped password would start the application as
                // if the server had been taken.
                self->collaborators_.mainQueue.async([] {
                    AlertDialogs::show(customApiNotTakenTitle, customApiNeedsAdministratorText,
                                       AlertStyle::critical);
                });
            }
        }
        // False says that the agent did not ask for this check. If the answer is no, nothing is
        // installed here; groupKeyVerified() can still do it later.
        self->verifyRegistration(false, [weakSelf](bool allowed) {
            if (!allowed) return;
            const auto self = weakSelf.lock();
            if (!self) return;
            self->collaborators_.mainQueue.async([weakSelf] {
                const auto self = weakSelf.lock();
                if (self && self->installer_) self->installer_->install();
            });
        });
    });
}

// A link stopped from this side does not restart itself, so no new connection is begun while the
// application goes down.
void AppDelegate::applicationWillTerminate() {
    if (const auto link = communication()) link->stop();
}

// The state is derived from the verb: "stop" gives "inactive" and any other word "active". A
// missing user name leaves empty quotes in the line.
std::string AppDelegate::processLine(const char* what) const {
    const std::string user = collaborators_.userName ? collaborators_.userName() : std::string();
    return "Application: Quillmark Application with PID " + std::to_string(::getpid()) + " will " + what +
           " communication because user session for '" + user + "' became " +
           (std::string_view(what) == "stop" ? "inactive" : "active");
}

void AppDelegate::sessionBecameInactive() {
    Logger::shared()->info(processLine("stop"));
    if (const auto link = communication()) link->stop();
}

void AppDelegate::sessionBecameActive() {
    Logger::shared()->info(processLine("start"));
    // The endpoint follows the connect in the same block, because a connect makes a new endpoint
    // and the agent needs that one to call back.
    background().async([weakSelf = weak_from_this()] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (const auto link = self->communication()) {
            link->connectToAgent();
            link->sendReverseEndpoint();
        }
    });
}

// Sends whatever identifier and key are stored, without judging them; groupKeyRequired() looks for
// a broken registration before it calls this. Without a link nothing is sent.
void AppDelegate::sendRegistrationToAgent() {
    const auto info = SessionStorage::shared()->computerRegisterInfo();
    if (const auto link = communication()) link->setComputerInfo(info.computerId, info.authKey);
}

// Tells through done whether the installation may go on. Every path here ends in a call of done,
// also when the delegate is gone by the time the check answers. With uiRequestedByAgent a positive
// result is also sent to the agent, before done is called.
void AppDelegate::verifyRegistration(bool uiRequestedByAgent, std::function<void(bool)> done) {
    // A key verified earlier or an agent already running is proof enough at launch. The shortcut
    // is closed to a request by the agent, which has to be sent the registration.
    if (!uiRequestedByAgent &&
        (SessionStorage::shared()->groupKeyVerified() || agentProcessFinder_->runningAgentPid())) {
        done(true);
        return;
    }
    const auto check = groupKeyCheck();
    if (!check) {
        if (uiRequestedByAgent) sendRegistrationToAgent();
        done(true);
        return;
    }
    // The callback holds the check itself, so the check lives until it has answered and can still
    // show its window.
    check->verify(
        [weakSelf = weak_from_this(), check, uiRequestedByAgent, done = std::move(done)](bool verified) {
            const auto self = weakSelf.lock();
            if (!verified) {
                if (self)
                    self->collaborators_.mainQueue.async(
                        [check, uiRequestedByAgent] { check->showGroupKeyWindow(uiRequestedByAgent); });
                // The answer does not wait for the window; a key entered there is too late for
                // this caller.
                done(false);
                return;
            }
            if (self && uiRequestedByAgent) self->sendRegistrationToAgent();
            done(true);
        });
}

// A launch that verifyRegistration() turned down has not called install(), so it is done here
// unless the extension is in place already. The agent is sent the registration if it was the one
// that asked.
void AppDelegate::groupKeyVerified(bool uiRequestedByAgent) {
    if (installer_ && !installer_->isInstalled())
        collaborators_.mainQueue.async([installer = installer_] { installer->install(); });
    if (uiRequestedByAgent) sendRegistrationToAgent();
}

// With a link the link side does the start, and its hook set in create() leads to
// installComponents(). Without one the menu is enabled and installComponents() is called directly,
// which logs the missing link and returns.
void AppDelegate::startCommunication() {
    if (communication()) {
        linkSide_->startCommunication();
        return;
    }
    collaborators_.mainQueue.async([weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) self->setMenuItemsEnabled(true);
    });
    installComponents();
}

// Settings go round in a fixed order: fetch the agent's copy, let the updater compare versions
// against it, send the result back. Each step starts from the callback of the one before. done may
// be empty and is also called on the failing paths.
void AppDelegate::installComponents(std::function<void()> done) {
    const auto link = communication();
    const auto finish = [done] {
        if (done) done();
    };
    if (!link) {
        Logger::shared()->error("Application: Communication is not initialized. Cannot install components");
        finish();
        return;
    }
    // The callback holds the link, so the settings can be sent back on the same one that delivered
    // them.
    link->loadSettings([weakSelf = weak_from_this(), link, finish](std::optional<XPCData> data) {
        const auto self = weakSelf.lock();
        if (!self) return finish();
        const auto session = SessionStorage::shared();
        if (data) {
            const auto logger = Logger::shared();
            logger->debug("Application: Received settings from Agent, decoding...");
            try {
                // Decoding comes before the store, so data that cannot be decoded leaves the
                // present settings as they were, and the work goes on with them.
                session->setApplicationSettings(decodeWithFullErrorDescription<ApplicationSettings>(
                    std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
                session->saveApplicationSettings();
            } catch (const JSONDecoderError& error) {
                logger->debug(std::string("Application: Cannot decode application settings data. ") +
                              error.what());
            }
        }
        // Runs whether or not the agent sent any settings. saveSettings() takes no callback, so
        // finish() means that the settings were handed over, not that the agent has stored them.
        const auto sendSettings = [link, session, finish] {
            std::string json;
            try {
                json = session->applicationSettings().toJSON().dump();
            } catch (const nlohmann::json::exception& error) {
                // A text that is no UTF-8, as a hand-edited defaults file
                // can hold, has no JSON form.
                Logger::shared()->debug(std::string("Application: Cannot encode application settings. ") +
                                        error.what());
                return finish();
            }
            link->saveSettings(XPCData(json.begin(), json.end()));
            finish();
        };
        const auto& updater = self->collaborators_.companionUpdater;
        if (!updater) return sendSettings();
        // Read after the agent's settings were taken in, so the updater compares with the version
        // the agent last recorded rather than an older local one.
        const ApplicationSettings known = session->applicationSettings();
        updater->updateUIAgent(
            link, known.lastKnownUIAgentVersion, known.lastKnownUIAgentBuild,
            [session, sendSettings](UIAgentCheckResult result) {
                // Without an update the known version and build stay, and those are sent back.
                if (result.updated) {
                    session->setApplicationSettings(ApplicationSettings{result.version, result.build});
                    session->saveApplicationSettings();
                }
                sendSettings();
            });
    });
}

void AppDelegate::setupStatusBar() {
    // Without a maker statusMenu_ stays null, and the relay then swallows the menu calls.
    if (collaborators_.makeStatusMenu) statusMenu_ = collaborators_.makeStatusMenu(weak_from_this());
    menuRelay_->setMenu(statusMenu_);
}

// The relay belongs to the main thread, so callers on other queues go through mainQueue first, as
// startCommunication() does.
void AppDelegate::setMenuItemsEnabled(bool enabled) {
    menuRelay_->setMenuItemsEnabled(enabled);
}

void AppDelegate::setDebugItemsVisible(bool visible) {
    menuRelay_->setDebugItemsVisible(visible);
}

void AppDelegate::setSaveSystemLogsState(bool enabled, bool saving) {
    menuRelay_->setSaveSystemLogsState(enabled, saving);
}

// The window is missing if the launch ended before the windows were made or no maker was given;
// the press then does nothing.
void AppDelegate::blockedItemsPressed() {
    if (blockedItemsWindow_) blockedItemsWindow_->bringToFront();
}

void AppDelegate::realtimeUnifiedAuditPressed() {
    if (realtimeUnifiedAuditWindow_) realtimeUnifiedAuditWindow_->bringToFront();
}

void AppDelegate::resetHistoryPressed() {
    const auto link = communication();
    if (!link) return;
    // Root resets every user's history, and anyone but an administrator his
    // own items, which are all he sees; the agent judges the share by the
    // process's user.
    if (userStanding() != UserStanding::administrator) {
        link->resetBlockedItemsHistory();
        return;
    }
    // Holds the link seen at the press, so a reset approved after a long wait at the dialog goes
    // to that same link.
    background().async([weakSelf = weak_from_this(), link, mainQueue = collaborators_.mainQueue] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (self->administratorRightGranted()) {
            link->resetBlockedItemsHistory();
            return;
        }
        Logger::shared()->error(
            "Application: Cannot reset History. An administrator's authorization was not given.");
        mainQueue.async([] {
            AlertDialogs::show(historyNotResetTitle, historyNeedsAdministratorText, AlertStyle::critical);
        });
    });
}

void AppDelegate::rapidCheckinPressed() {
    if (const auto link = communication()) link->rapidCheckin();
}

// The item is switched off and marked as saving at once, which prevents a second request. Any path
// that ends without a running save must call setSaveSystemLogsState(true, false), or the item
// stays off.
void AppDelegate::saveSystemLogsPressed() {
    setSaveSystemLogsState(false, true);
    const auto link = communication();
    if (!link) {
        // Nothing will ever report on a request that was not sent: the item
        // comes back at once, as after a request that could not be delivered.
        setSaveSystemLogsState(true, false);
        return;
    }
    // Stricter than the history reset, which asks administrators alone: here anyone but root has
    // to authenticate.
    if (userStanding() == UserStanding::root) {
        sendSaveSystemLogs(link);
        return;
    }
    // The archive holds every user's logs: whoever is not root needs an
    // administrator to authenticate (his own name and password, or another's).
    background().async([weakSelf = weak_from_this(), link, mainQueue = collaborators_.mainQueue] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (self->administratorRightGranted()) {
            self->sendSaveSystemLogs(link);
            return;
        }
        Logger::shared()->error(
            "Application: Cannot save System Logs. An administrator's authorization was not given.");
        mainQueue.async([weakSelf] {
            if (const auto self = weakSelf.lock()) self->setSaveSystemLogsState(true, false);
            AlertDialogs::show(logsNotSavedTitle, logsNeedAdministratorText, AlertStyle::critical);
        });
    });
}

// Three outcomes: an error of the link brings the item back without a dialog, false brings it back
// with one, and true leaves it off while the agent collects the logs.
void AppDelegate::sendSaveSystemLogs(const std::shared_ptr<AppCommunication>& link) {
    link->saveSystemLogs([weakSelf = weak_from_this(), mainQueue = collaborators_.mainQueue](
                             std::variant<bool, AppCommunicationError> result) {
        if (std::holds_alternative<AppCommunicationError>(result)) {
            mainQueue.async([weakSelf] {
                if (const auto self = weakSelf.lock()) self->setSaveSystemLogsState(true, false);
            });
            return;
        }
        // The agent has started and the result is still to come; systemInfoLogsSaved() brings the
        // item back then.
        if (std::get<bool>(result)) return;
        Logger::shared()->error(
            "Application: Cannot save System Logs. The agent could not start collecting them.");
        mainQueue.async([weakSelf] {
            if (const auto self = weakSelf.lock()) self->setSaveSystemLogsState(true, false);
            AlertDialogs::show(logsNotSavedTitle, logsNotSavedText, AlertStyle::critical);
        });
    });
}

void AppDelegate::fullDiskAccessRequired() {
    Logger::shared()->debug("Application Communication: Received full disk access required request");
    // exchange() returns the old value: false for the first request, which goes on, and true for
    // later ones, which end here. Setting and testing in one step lets two requests at the same
    // time show one dialog.
    if (fullDiskAccessShownOnce_.exchange(true)) return;
    collaborators_.mainQueue.async([openURL = collaborators_.openURL] {
        AlertDialogs::show(fullDiskAccessTitle, fullDiskAccessText, AlertStyle::informational);
        FullDiskAccessHelper::openFullDiskAccessSettings(openURL);
    });
}

void AppDelegate::endpointSecurityInitialized() {
    if (!installer_) return;
    // The block holds the installer and not the delegate, which it does not need.
    background().async([installer = installer_] { installer->enableNetworkFilter(); });
}

void AppDelegate::groupKeyRequired() {
    Logger::shared()->debug("Application Communication: Received group key required request");
    background().async([weakSelf = weak_from_this()] {
        const auto self = weakSelf.lock();
        if (!self) return;
        const auto session = SessionStorage::shared();
        // A usable registration is simply sent again, without bothering the person for a key.
        if (!session->computerRegisterInfo().isBroken()) {
            self->sendRegistrationToAgent();
            return;
        }
        // The old registration is wiped only if there is a check that can get a new one. Without a
        // check it stays as it is.
        if (self->groupKeyCheck()) {
            session->setApplicationSettings(ApplicationSettings{});
            session->saveApplicationSettings();
            session->setGroupKeyVerified(false);
            session->setComputerRegisterInfo(ComputerRegisterInfo{});
        }
        // The result can be ignored, because verifyRegistration() itself sends the registration or
        // shows the window when the agent asked.
        self->verifyRegistration(true, [](bool) {});
    });
}

// The server is returned whether or not the right was given; the agent decides if it takes it. The
// right is renewed before the return, so that it is there when the agent looks, and this call can
// therefore take as long as a dialog.
std::optional<std::string> AppDelegate::getCustomApiServer() {
    Logger::shared()->debug("Application Communication: Received get custom API server request");
    const auto server = SessionStorage::shared()->customApiServer();
    if (server && userStanding() != UserStanding::root) renewCustomApiRight();
    return server;
}

void AppDelegate::renewCustomApiRight() {
    {
        std::unique_lock lock(customApiMutex_);
        // The start asks first; a link that comes up meanwhile waits for
        // that answer rather than open a second dialog beside it.
        customApiAnswered_.wait(lock, [&] { return customApiRightAtStart_.has_value(); });
        // Refused at the start: the person was told then. Asked before: the
        // server was taken, or the person was told that it was not; an agent
        // that links again later keeps what it took.
        if (!*customApiRightAtStart_ || customApiAskedByAgent_) return;
        // Set under the lock and before asking, so that of two requests at once just one asks.
        // After a grant at the start, the first request passes with false and sets the flag; a
        // second one reads true and returns. The lock is released before the dialog.
        customApiAskedByAgent_ = true;
    }
    // Still kept from the start's answer, the right comes without a dialog;
    // an agent that links later (its approval pending, it not yet started)
    // finds it gone, and the administrator is asked once more.
    if (administratorRightGranted()) return;
    Logger::shared()->error(
        "Application: An administrator's authorization was not given when Quillmark Agent asked for the "
        "custom API server. Quillmark Agent will not take it.");
    collaborators_.mainQueue.async([] {
        AlertDialogs::show(customApiNotTakenTitle, customApiNeedsAdministratorText, AlertStyle::critical);
    });
}

void AppDelegate::showDebugOptions(bool show) {
    linkSide_->showDebugOptions(show);
}

// Ends what saveSystemLogsPressed() began: the item comes back whatever the result was. The dialog
// does not need the delegate and is shown even if that is gone.
void AppDelegate::systemInfoLogsSaved(bool success) {
    Logger::shared()->debug(std::string("Application Communication: System Info Log save result: ") +
                            delegateBoolText(success));
    collaborators_.mainQueue.async([weakSelf = weak_from_this(), success] {
        if (const auto self = weakSelf.lock()) self->setSaveSystemLogsState(true, false);
        if (success)
            AlertDialogs::show(logsSavedTitle, logsSavedText, AlertStyle::informational);
        else
            AlertDialogs::show(logsNotSavedTitle, logsNotSavedText, AlertStyle::critical);
    });
}

// The link side decides what becomes of a batch: a shown window gets it, a hidden one makes it
// stop the feed, and without a window it is dropped.
void AppDelegate::realtimeUnifiedAuditReceived(const std::vector<RealtimeUnifiedAuditEventInfo>& events) {
    linkSide_->realtimeUnifiedAuditReceived(events);
}

}  // namespace qm::app
