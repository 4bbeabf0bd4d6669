/*
 * Connects the application to the agent, sends it requests and handles the loss of the connection.
 * connectToAgent() sets up the listener and the connection; requests then go through
 * sendMessage(), which moves replies and errors to a worker queue. When sendMessage() returns
 * false, the request method logs and completes by itself with a default. An interruption starts a
 * poll for the running agent's pid, while an invalidation drops the listener and tells the
 * delegate. timersMutex_ guards epoch_ and restartTimer_, and a changed epoch makes an older
 * restart do nothing.
 */
#include "app/AppCommunication.h"

#include <unistd.h>

#include <string_view>

#include "platform/dispatch/DispatchTime.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm::app {
namespace {

const std::string& agentProtocol() {
    return AgentMessageProtocols::appV2().protocolName();
}

std::string text(bool value) {
    return value ? "true" : "false";
}

std::string notInitialized(const std::string& what) {
    return "Communication: Failed to " + what + " Quillmark Agent. Service is not initialized.";
}

void logError(const std::string& line) {
    Logger::shared()->error(line);
}

// Generic, so the one object converts to both the reply callback and the error callback.
const auto ignore = [](const auto&) {};

}  // namespace

std::shared_ptr<AppCommunication> AppCommunication::create(std::shared_ptr<AppMessage> appMessage,
                                                           Collaborators collaborators) {
    // Copied out before collaborators is moved into the constructor below, which takes the
    // remaining members.
    auto resolver = collaborators.identityResolver ? collaborators.identityResolver
                                                   : std::make_shared<ProcessPeerIdentityResolver>();
    auto listener = std::make_shared<AppCommunicationListener>(std::move(appMessage), std::move(resolver));
    std::shared_ptr<AppCommunication> link(new AppCommunication(listener, std::move(collaborators)));
    // Link and listener need each other, so the way back is set once both exist. The listener
    // locks a weak reference on use, so the two do not keep each other alive.
    listener->setCommunication(link);
    return link;
}

// Members are initialised in the order the class declares them. interruptionPoll_ is built from
// the finder, the clock and the queue, so it must stay declared after those three.
AppCommunication::AppCommunication(std::shared_ptr<AppCommunicationListener> listener,
                                   Collaborators collaborators)
    : listener_(std::move(listener)),
      agentProcessFinder_(collaborators.agentProcessFinder ? std::move(collaborators.agentProcessFinder)
                                                           : std::make_shared<SystemAgentProcessFinder>()),
      clock_(collaborators.clock ? std::move(collaborators.clock) : currentClock()),
      timerQueue_(collaborators.timerQueue.value_or(DispatchQueue::global(QualityOfService::background))),
      interruptionPoll_(
          AgentInterruptionPoll::create(agentProcessFinder_, clock_, timerQueue_, interruptionPollPeriod)) {}

// Takes no lock: the timer callbacks hold the link weakly and can no longer reach it once
// destruction has begun.
AppCommunication::~AppCommunication() {
    if (restartTimer_) restartTimer_->cancel();
    if (const auto poll = interruptionPoll_->end()) poll->cancel();
}

// Runs under timersMutex_ as a whole, so an owner's stop() on another thread comes either before
// or after the complete setup, never between the new listener and the new connection.
void AppCommunication::connectToAgent() {
    std::vector<DispatchSourceTimer> ended;
    {
        std::lock_guard lock(timersMutex_);
        // Moved on before anything else: a restart whose timer has already fired may be waiting
        // for this mutex. Armed in epoch 4, it then finds 5 and returns without connecting again.
        ++epoch_;
        if (restartTimer_) ended.push_back(*std::exchange(restartTimer_, std::nullopt));
        if (auto poll = interruptionPoll_->end()) ended.push_back(*std::move(poll));

        auto xpcListener = XPCListener::anonymous();
        if (const auto previous = listener_->xpcListener()) previous->invalidate();
        listener_->setXpcListener(xpcListener);
        // The delegate is set before activation, so an incoming connection always finds
        // shouldAccept() in place.
        xpcListener->setDelegate(listener_);
        xpcListener->activate();

        auto connection = XPCConnection::toMachService(machServiceName);
        connection->setRemoteObjectInterface(AgentMessageProtocols::appV2());
        setXpcConnection(std::move(connection));
        start();
    }
    // The timers were only collected under the lock; they are cancelled here, after it is
    // released.
    for (const auto& timer : ended) timer.cancel();
}

void AppCommunication::stop() {
    // The base stops the link itself, on the connection's queue, when the
    // connection is invalidated; that stop leaves the restart to come.
    const auto connection = xpcConnection();
    // With no connection at all, the stop counts as the owner's, so it still cancels a pending
    // restart.
    const bool ownersStop = !(connection && connection->queue().isCurrent());
    std::vector<DispatchSourceTimer> ended;
    {
        // Deferred because only the owner's stop locks. The link's own stop leaves epoch_,
        // restartTimer_ and the poll untouched, so a restart scheduled around the invalidation
        // still fires.
        std::unique_lock lock(timersMutex_, std::defer_lock);
        if (ownersStop) {
            lock.lock();
            ++epoch_;
            if (restartTimer_) ended.push_back(*std::exchange(restartTimer_, std::nullopt));
            if (auto poll = interruptionPoll_->end()) ended.push_back(*std::move(poll));
        }
        if (const auto xpcListener = listener_->xpcListener()) xpcListener->invalidate();
        listener_->setXpcListener(nullptr);
        QMXPCCommunication::stop();
    }
    for (const auto& timer : ended) timer.cancel();
}

// The listener is cleared before the delegate hears of the loss. A delegate that reconnects at
// once installs a new listener, and clearing afterwards would throw that one away.
void AppCommunication::connectionInvalidated() {
    if (const auto xpcListener = listener_->xpcListener()) xpcListener->invalidate();
    listener_->setXpcListener(nullptr);
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->communicationInvalidated();
}

// The poll calls back with the pid of the agent it found running. The weak reference lets the link
// be destroyed while the poll still waits.
void AppCommunication::connectionInterrupted() {
    interruptionPoll_->interrupted([weakSelf = weak_from_this()](pid_t running) {
        if (const auto self = std::static_pointer_cast<AppCommunication>(weakSelf.lock()))
            self->agentRunsAfterInterruption(running);
    });
}

void AppCommunication::agentRunsAfterInterruption(pid_t running) {
    const pid_t saved = agentPid_.load();
    Logger::shared()->debug("Communication: Interruption handler. Saved agent pid: " + std::to_string(saved) +
                            ", running agent pid: " + std::to_string(running));
    // An unchanged pid means the same process still runs, so nothing is reported. With 412 saved,
    // 412 ends here, while 530 is stored and reported. Before the agent has ever connected back
    // the saved value is -1, so a running agent's pid counts as new.
    if (saved == running) return;
    // Kept before the application reacts: its reaction (the endpoint sent
    // again, the new agent connecting back) may finish before this returns,
    // and what it learns must not be overwritten afterwards.
    agentPid_ = running;
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->communicationInterrupted();
}

// Keeps at most one restart timer in restartTimer_: a new call replaces the pending one and the
// delay begins again. It does not move the epoch on; only the owner's connects and stops do that.
void AppCommunication::scheduleRestart(std::function<void()> restart) {
    std::vector<DispatchSourceTimer> ended;
    {
        std::lock_guard lock(timersMutex_);
        if (restartTimer_) ended.push_back(*std::exchange(restartTimer_, std::nullopt));
        const std::uint64_t epoch = epoch_;
        DispatchSourceTimer timer(timerQueue_, clock_);
        // The epoch is captured by value while the lock is held, so the handler compares the epoch
        // of arming with the one current when it fires.
        timer.setEventHandler([weakSelf = weak_from_this(), epoch, restart = std::move(restart)] {
            const auto self = std::static_pointer_cast<AppCommunication>(weakSelf.lock());
            if (!self) return;
            {
                std::lock_guard lock(self->timersMutex_);
                if (epoch != self->epoch_) return;
                // Clears the slot before restarting, so that a later connect or stop does not find
                // a timer that has done its work.
                if (self->restartTimer_) std::exchange(self->restartTimer_, std::nullopt)->cancel();
            }
            // Called after the lock is released, because a restart that calls connectToAgent()
            // takes the same mutex, which is not recursive.
            restart();
        });
        timer.schedule(DispatchTime::now(*clock_) + restartDelay);
        timer.resume();
        // Stored while the lock is still held. A handler that fires at once waits for the mutex
        // and so finds its timer already in the slot.
        restartTimer_ = timer;
    }
    for (const auto& timer : ended) timer.cancel();
}

// Returns whether the message went out. A caller that gets false must complete its request itself,
// and one that gets true must leave that to the callbacks, or the request would complete twice or
// not at all.
bool AppCommunication::sendMessage(const std::string& selector, std::vector<XPCValue> arguments,
                                   std::function<void(const XPCArguments&)> replied,
                                   std::function<void(const XPCError&)> failed) {
    // A global queue is concurrent, so callbacks of two requests may overlap or run in another
    // order than their replies came in.
    const auto worker = DispatchQueue::global();
    return send(
        agentProtocol(), selector, std::move(arguments),
        [worker, replied = std::move(replied)](const XPCArguments& reply) {
            // The reply arrives by reference, so the block takes its own copy to use after this
            // callback has returned.
            worker.async([replied, reply] { replied(reply); });
        },
        [worker, failed = std::move(failed)](const XPCError& error) {
            // Only the code crosses to the worker, where an equal error is built from it; other
            // details of the original do not reach the callback.
            worker.async([failed, code = error.code()] { failed(XPCError(code)); });
        });
}

// A reply, an error and a missing link all complete alike, so done tells the caller that the
// attempt is over, not that the agent has the endpoint.
void AppCommunication::sendReverseEndpoint(Completion done) {
    const auto complete = [done] {
        if (done) done();
    };
    Logger::shared()->debug("Communication: Sending reverse endpoint to Quillmark Agent.");
    if (!linkIsUp(agentProtocol())) {
        logError("Communication: Reverse comminication is not initialized. Cannot communicate.");
        complete();
        return;
    }
    // The local pointer keeps the listener alive until its endpoint is read, even if a stop()
    // clears the shared one meanwhile.
    const auto xpcListener = listener_->xpcListener();
    if (!xpcListener) {
        logError("Communication: XPC Listener is not initialized. Cannot communicate.");
        complete();
        return;
    }
    const auto finish = [complete](const auto&) { complete(); };
    // The link may go down after the check above, so a failed send is handled here as well.
    if (!sendMessage("reverseEndpointWithEndpoint:withReply:", {xpcListener->endpoint()}, finish, finish)) {
        logError("Communication: Reverse comminication is not initialized. Cannot communicate.");
        complete();
    }
}

// False stands for the agent's own refusal as well as for a failed link. done is called without a
// check for emptiness, so it must be set, unlike a Completion.
void AppCommunication::installComponents(std::function<void(bool)> done) {
    if (!sendMessage(
            "installComponentsWithReply:", {}, [done](const XPCArguments& reply) { done(reply.boolean(0)); },
            [done](const XPCError&) { done(false); })) {
        logError(notInitialized("send install components to"));
        done(false);
    }
}

// Keeps the two failures apart: false is the agent's answer, connectionFailed means that no answer
// came.
void AppCommunication::saveSystemLogs(std::function<void(std::variant<bool, AppCommunicationError>)> done) {
    if (!sendMessage(
            "saveSystemLogsWithReply:", {}, [done](const XPCArguments& reply) { done(reply.boolean(0)); },
            [done](const XPCError&) { done(AppCommunicationError::connectionFailed); })) {
        logError(notInitialized("send save system logs to"));
        done(AppCommunicationError::connectionFailed);
    }
}

void AppCommunication::rapidCheckin() {
    if (!sendMessage("rapidCheckinWithReply:", {}, ignore, ignore))
        logError(notInitialized("send rapid checkin to"));
}

void AppCommunication::resetBlockedItemsHistory() {
    if (!sendMessage("resetBlockedItemsHistoryWithReply:", {}, ignore, ignore))
        logError(notInitialized("send reset history to"));
}

// Keeps the order of the items, but positions may shift: of three items with a malformed second,
// the result holds the first and the third. Only JSONDecoderError is caught; any other exception
// leaves the method and loses the whole list.
std::vector<NotificationFileInfo> AppCommunication::decodeBlockedItems(const std::vector<XPCData>& items) {
    std::vector<NotificationFileInfo> decoded;
    decoded.reserve(items.size());
    for (const auto& item : items) {
        try {
            decoded.push_back(decodeWithFullErrorDescription<NotificationFileInfo>(
                std::string_view(reinterpret_cast<const char*>(item.data()), item.size())));
        } catch (const JSONDecoderError& error) {
            logError("Communication: Cannot convert blocked item: " + std::string(error.what()));
        }
    }
    return decoded;
}

// std::nullopt means that the agent could not be asked. An empty list means that it answered with
// no items, or with none that decoded.
void AppCommunication::blockedFilesList(
    std::function<void(std::optional<std::vector<NotificationFileInfo>>)> done) {
    if (!sendMessage(
            "blockedFilesListWithReply:", {},
            [done](const XPCArguments& reply) { done(decodeBlockedItems(reply.dataArray(0))); },
            [done](const XPCError&) { done(std::nullopt); })) {
        logError(notInitialized("get blocked items from"));
        done(std::nullopt);
    }
}

// A failed link gives false for both flags, so it cannot be read as permission to uninstall.
void AppCommunication::isUninstallAllowed(std::function<void(bool, bool)> done) {
    if (!sendMessage(
            "isUninstallAllowedWithReply:", {},
            [done](const XPCArguments& reply) { done(reply.boolean(0), reply.boolean(1)); },
            [done](const XPCError&) { done(false, false); })) {
        logError("Communication: Failed to stop Quillmark Agent to uninstall. Service is not initialized.");
        done(false, false);
    }
}

// The reply's content is not looked at: done runs after a reply or an error alike, and may be
// empty.
void AppCommunication::prepareUninstallProcess(bool enableElevationForSilentUninstall, Completion done) {
    const auto complete = [done](const auto&) {
        if (done) done();
    };
    if (!sendMessage("prepareUninstallProcessWithEnableElevationForSilentUninstall:withReply:",
                     {enableElevationForSilentUninstall}, complete, complete)) {
        logError(notInitialized("send uninstall components to"));
        if (done) done();
    }
}

// True comes only from the agent's reply; an error or a missing link gives false.
void AppCommunication::stopForUninstall(bool exit, std::function<void(bool)> done) {
    if (!sendMessage(
            "stopForUninstall:withReply:", {exit},
            [done](const XPCArguments& reply) { done(reply.boolean(0)); },
            [done](const XPCError&) { done(false); })) {
        logError("Communication: Failed to stop Quillmark Agent to uninstall. Service is not initialized.");
        done(false);
    }
}

void AppCommunication::uninstallFailed(Completion done) {
    const auto complete = [done](const auto&) {
        if (done) done();
    };
    if (!sendMessage("uninstallFailedWithReply:", {}, complete, complete)) {
        logError(notInitialized("send the failed uninstall to"));
        if (done) done();
    }
}

// An item that cannot be encoded is logged and nothing is sent. The bytes sent are the JSON text
// alone, without a terminating zero.
void AppCommunication::showRequestAccessWindow(const NotificationFileInfo& info) {
    std::string json;
    try {
        json = info.toJSON().dump();
    } catch (const std::exception& error) {
        logError("Unable to encode process info: " + std::string(error.what()));
        return;
    }
    if (!sendMessage("showRequestAccessWindowWithBlockedData:withReply:", {XPCData(json.begin(), json.end())},
                     ignore, ignore))
        logError(notInitialized("send show requesst access to"));
}

void AppCommunication::setComputerInfo(const std::string& computerId, const std::string& authKey) {
    // Checked ahead of the send so that the line about sending is not logged without a link. The
    // send's own result is still checked, since the link may go down in between.
    if (!linkIsUp(agentProtocol())) {
        logError(notInitialized("send set computer info to"));
        return;
    }
    Logger::shared()->info("Sending computer register info to Quillmark Agent...");
    if (!sendMessage("setComputerInfoWithComputerId:authKey:withReply:", {computerId, authKey}, ignore,
                     ignore))
        logError(notInitialized("send set computer info to"));
}

// Checks the link twice for the same reason as setComputerInfo(). The caller learns of a failure
// only through the log.
void AppCommunication::saveSettings(const XPCData& settings) {
    if (!linkIsUp(agentProtocol())) {
        logError(notInitialized("send save application settings to"));
        return;
    }
    Logger::shared()->info("Saving application settings in Quillmark Agent...");
    if (!sendMessage("saveSettingsWithSettings:withReply:", {settings}, ignore, ignore))
        logError(notInitialized("send save application settings to"));
}

// std::nullopt is the answer for an error and for a missing link.
void AppCommunication::loadSettings(std::function<void(std::optional<XPCData>)> done) {
    if (!sendMessage(
            "loadSettingsWithReply:", {}, [done](const XPCArguments& reply) { done(reply.data(0)); },
            [done](const XPCError&) { done(std::nullopt); })) {
        logError(notInitialized("send load application settings from"));
        done(std::nullopt);
    }
}

// The request is completed on every path: with the agent's own answer after a reply, with true
// after an error, and with false when nothing could be sent.
void AppCommunication::stopForUpdate(std::shared_ptr<StopForUpdateRequest> request) {
    const std::string failure = "Communication: Failed to stop Quillmark Agent to update. ";
    const bool sent = sendMessage(
        "stopForUpdateWithAppPid:withReply:", {static_cast<std::int32_t>(getpid())},
        [request](const XPCArguments& reply) {
            const bool success = reply.boolean(0);
            Logger::shared()->debug("Communication: New Agent detected. stopForUpdate success: " +
                                    text(success));
            request->complete(success);
        },
        [request](const XPCError&) {
            // Every error of a sent message comes from the link, never from
            // the missing service: an agent without the method is an old one.
            Logger::shared()->debug("Communication: Old Agent detected. Return true");
            request->complete(true);
        });
    if (!sent) {
        logError(failure + caseName(QMXPCCommunicationError::serviceNotInitialized));
        request->complete(false);
    }
}

// The agent's reply is ignored, so true does not show that the audit has started.
bool AppCommunication::startRealtimeUnifiedAudit() {
    if (!sendMessage("startRealtimeUnifiedAuditWithReply:", {}, ignore, ignore)) {
        logError(notInitialized("send start Realtime Unified Audit to"));
        return false;
    }
    return true;
}

void AppCommunication::stopRealtimeUnifiedAudit() {
    if (!sendMessage("stopRealtimeUnifiedAuditWithReply:", {}, ignore, ignore))
        logError(notInitialized("send stop Realtime Unified Audit to"));
}

}  // namespace qm::app
