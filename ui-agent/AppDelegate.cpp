/*
 * Runs the UI agent's reactions to launch, to console user changes, to the agent's messages and to
 * termination, turning each into calls on one hub. Console changes are posted to the main queue
 * and filtered through sessionActive_, so that a real switch alone starts or stops the link and
 * update manager. Check-in data is compared with a cache or with session storage, and only
 * differences are written on. The hub pointer and the cache are shared between threads under
 * mutex_. The hub exists from applicationDidFinishLaunching() on, so methods that need it do
 * nothing with it before then.
 */
#include "ui-agent/AppDelegate.h"

#include <unistd.h>

#include "platform/identity/ConsoleUserWatch.h"
#include "shared/base/ComputerRegisterInfo.h"
#include "shared/base/Logger.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMServerFinder.h"
#include "ui-agent/FatalErrorAgentMessage.h"
#include "ui-agent/MaintenanceModesListModel.h"
#include "ui-agent/MaintenancePopUpWindow.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {

// Uses new because the constructor is private and make_shared could not reach it. The shared_ptr
// must exist before weak_from_this() yields anything, which is why the watch and message delegate
// are set at launch and not in the constructor.
std::shared_ptr<AppDelegate> AppDelegate::create(Collaborators collaborators) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(collaborators)));
}

// Members are initialised in declaration order: mainQueue_ and sessionStorage_ must stay declared
// before agentMessage_ and maintenancePopUp_, which are built from them.
AppDelegate::AppDelegate(Collaborators collaborators)
    : makeHub_(std::move(collaborators.makeHub)),
      userName_(std::move(collaborators.userName)),
      consoleUser_(collaborators.consoleUser ? std::move(collaborators.consoleUser)
                                             : std::make_shared<SessionConsoleUserProvider>()),
      sessionStorage_(collaborators.sessionStorage ? std::move(collaborators.sessionStorage)
                                                   : SessionStorage::shared()),
      mainQueue_(collaborators.mainQueue.value_or(DispatchQueue::main())),
      workQueue_(collaborators.workQueue.value_or(DispatchQueue::global())),
      agentMessage_(std::make_shared<UIAgentMessage>(mainQueue_)),
      maintenancePopUp_(MaintenancePopUpWindow::create(nullptr, sessionStorage_)) {}

AppDelegate::~AppDelegate() {
    // The watch's thread ends before the rest of the delegate goes.
    sessionWatch_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    // The session: its changes arrive as changes of the console user.
    {
        // The delegate owns the watch and the watch owns this callback, so a strong pointer here
        // would form a cycle and keep both alive.
        const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
        sessionWatch_ = std::make_unique<ConsoleUserWatch>(
            [weakSelf](const std::optional<std::string>& consoleUser) {
                if (const auto self = weakSelf.lock()) self->consoleUserChanged(consoleUser);
            },
            consoleUser_);
        // Seeds the state that later changes are compared with. An absent console user never
        // equals userName_, so it counts as inactive.
        sessionActive_ = sessionWatch_->consoleUser() == userName_;
    }
    agentMessage_->setDelegate(weak_from_this());
    // The factory runs outside mutex_, so it may call hub() without deadlocking, and it gets a
    // message object whose delegate is already set.
    const auto hub = makeHub_(agentMessage_);
    {
        std::lock_guard lock(mutex_);
        hub_ = hub;
    }
    // The update manager waits for an update path, a check-for-update
    // command or a session activation.
    if (hub) hub->connectLink({});
}

void AppDelegate::consoleUserChanged(const std::optional<std::string>& consoleUser) {
    const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // Just the comparison result travels to the main thread, where sessionActive_ may be touched.
    // For ann's process, a change from bob to carol gives false twice, and the second is dropped.
    mainQueue_.async([weakSelf, active = consoleUser == userName_] {
        const auto self = weakSelf.lock();
        if (!self || active == self->sessionActive_) return;
        self->sessionActive_ = active;
        if (active)
            self->sessionBecameActive();
        else
            self->sessionBecameInactive();
    });
}

void AppDelegate::sessionBecameActive() {
    Logger::shared()->info("Application: Quillmark UI Ageent with PID " + std::to_string(::getpid()) +
                           " will start Communication and Update Manager because user session for '" +
                           userName_ + "' became active");
    const auto hub = this->hub();
    if (!hub) return;
    // Waiting for the agent's answer happens off the main thread; the update
    // manager is touched back on it.
    workQueue_.async([hub, mainQueue = mainQueue_] {
        hub->connectLink([hub, mainQueue] { mainQueue.async([hub] { hub->startUpdateManager(); }); });
    });
}

void AppDelegate::sessionBecameInactive() {
    Logger::shared()->info("Application: Quillmark UI Agent with PID " + std::to_string(::getpid()) +
                           " will stop Communication and Update Manager because user session for '" +
                           userName_ + "' became inactive");
    const auto hub = this->hub();
    if (!hub) return;
    hub->stopLink();
    hub->stopUpdateManagerNow();
}

void AppDelegate::applicationWillTerminate() {
    // Goes first, so that no further session change is posted while the hub is being stopped.
    sessionWatch_.reset();
    const auto hub = this->hub();
    if (!hub) return;
    hub->stopLink();
    hub->stopUpdateManagerNow();
}

void AppDelegate::saveCheckinData(const std::string& computerId, const std::string& authKey,
                                  const std::vector<QMApiServer>& apiServers,
                                  const std::string& customApiServer, const std::string& updatePath,
                                  const std::string& updateHash, const std::string& requestEmail) {
    // A unique_lock, since it must be released before setUpdatePath(): that calls hub(), which
    // takes the same non-recursive mutex.
    std::unique_lock lock(mutex_);
    // Id and key are stored as a pair, so a change of either writes both.
    if (computerId != cachedCheckinInfo_.computerId || authKey != cachedCheckinInfo_.authKey) {
        cachedCheckinInfo_.computerId = computerId;
        cachedCheckinInfo_.authKey = authKey;
        sessionStorage_->setComputerRegisterInfo(ComputerRegisterInfo{computerId, authKey});
    }
    const UIAgentSettings settings = sessionStorage_->uiAgentSettings();
    if (settings.requestEmail != requestEmail || settings.updateHash != updateHash) {
        UIAgentSettings changed = settings;
        changed.requestEmail = requestEmail;
        changed.updateHash = updateHash;
        sessionStorage_->setUIAgentSettings(std::move(changed));
    }
    if (customApiServer != cachedCheckinInfo_.customApiServer) {
        cachedCheckinInfo_.customApiServer = customApiServer;
        sessionStorage_->setCustomApiServer(customApiServer);
    }
    // Vector equality depends on order, so the same servers rearranged count as a change. The
    // finder must have the new list before its first server is read.
    if (apiServers != cachedCheckinInfo_.apiServers) {
        cachedCheckinInfo_.apiServers = apiServers;
        if (const auto& finder = sessionStorage_->serverFinder()) {
            finder->updateApiServers(apiServers);
            sessionStorage_->setApiServer(finder->getAPIServer(0));
        }
    }
    lock.unlock();
    // The stored path is the reference here, and it is replaced before the hub is told to stop or
    // restart.
    if (updatePath != sessionStorage_->updatePath()) {
        sessionStorage_->setUpdatePath(updatePath);
        setUpdatePath(updatePath);
    }
}

void AppDelegate::setUpdatePath(const std::string& path) {
    Logger::shared()->info("UIAgent: Setting update path to " + path);
    const auto hub = this->hub();
    if (!hub) return;
    // Every other path restarts the update manager, the empty one included.
    if (path == QMNetworkConfig::Values::TurnOffUpdatePath)
        hub->stopUpdateManager();
    else
        hub->restartUpdateManager();
}

void AppDelegate::showMaintenanceModes(const std::vector<MaintenanceMode>& maintenanceModes) {
    // Captures the pop-up and not the delegate, so the queued block stays valid if the delegate
    // goes first.
    mainQueue_.async(
        [popUp = maintenancePopUp_, maintenanceModes] { popUp->modes()->update(maintenanceModes); });
}

void AppDelegate::stopMaintenanceMode(const std::string& maintenanceModeId) {
    mainQueue_.async(
        [popUp = maintenancePopUp_, maintenanceModeId] { popUp->modes()->remove(maintenanceModeId, false); });
}

void AppDelegate::showFatalErrorAgentMessage() {
    FatalErrorAgentMessage::show(mainQueue_);
}

std::shared_ptr<AppControlCommands> AppDelegate::appControlManager() {
    const auto hub = this->hub();
    return hub ? hub->commands() : nullptr;
}

// Returns a copy taken under the lock, so callers use the hub without holding mutex_ and it stays
// alive meanwhile.
std::shared_ptr<AppDelegateHub> AppDelegate::hub() const {
    std::lock_guard lock(mutex_);
    return hub_;
}

CheckinInfo AppDelegate::cachedCheckinInfo() const {
    std::lock_guard lock(mutex_);
    return cachedCheckinInfo_;
}

}  // namespace qm::uiagent
