/*
 * Carries calls between the UI agent and the agent over two channels, a connection to the agent's
 * service and an anonymous listener for calls back. connect() builds both, and
 * sendReverseEndpoint() then hands the listener's endpoint over. Failures and interruptions go to
 * the delegate; restartAfterFailure() and resendEndpointAfterInterruption() are there to answer
 * them. Requests share sendMessage(), which moves replies and errors to a worker queue.
 * timersMutex_ guards the epoch and the restart timer, and timers taken out under it are cancelled
 * after it is released.
 */
#include "ui-agent/UIAgentCommunication.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "platform/dispatch/DispatchTime.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/models/QMCodeTraits.h"

namespace qm::uiagent {
namespace {

const std::string& agentProtocol() {
    return AgentMessageProtocols::uiAgentV2().protocolName();
}

void complete(const UIAgentCommunication::Completion& done) {
    if (done) done();
}

std::string text(bool value) {
    return value ? "true" : "false";
}

const std::string updateFailure = "Communication: Failed to send update Application to Quillmark Agent. ";

}  // namespace

std::shared_ptr<UIAgentCommunication> UIAgentCommunication::create(
    std::shared_ptr<UIAgentMessage> uiAgentMessage, Collaborators collaborators) {
    auto resolver = collaborators.identityResolver ? collaborators.identityResolver
                                                   : std::make_shared<ProcessPeerIdentityResolver>();
    auto listener =
        std::make_shared<UIAgentCommunicationListener>(std::move(uiAgentMessage), std::move(resolver));
    // The constructor is private, so std::make_shared cannot reach it. The listener exists first
    // because the link takes it, and it learns of the link only afterwards, by setCommunication().
    std::shared_ptr<UIAgentCommunication> link(new UIAgentCommunication(listener, std::move(collaborators)));
    listener->setCommunication(link);
    return link;
}

// The poll takes the finder, the clock and the queue from the members, not from the collaborators,
// which may have been moved from by then. This relies on the header declaring those members before
// interruptionPoll_, as members are initialised in declaration order.
UIAgentCommunication::UIAgentCommunication(std::shared_ptr<UIAgentCommunicationListener> listener,
                                           Collaborators collaborators)
    : listener_(std::move(listener)),
      agentProcessFinder_(collaborators.agentProcessFinder ? std::move(collaborators.agentProcessFinder)
                                                           : std::make_shared<SystemAgentProcessFinder>()),
      clock_(collaborators.clock ? std::move(collaborators.clock) : currentClock()),
      timerQueue_(collaborators.timerQueue.value_or(DispatchQueue::global(QualityOfService::background))),
      interruptionPoll_(
          AgentInterruptionPoll::create(agentProcessFinder_, clock_, timerQueue_, interruptionPollPeriod)) {}

UIAgentCommunication::~UIAgentCommunication() {
    if (restartTimer_) restartTimer_->cancel();
    if (const auto poll = interruptionPoll_->end()) poll->cancel();
}

void UIAgentCommunication::connect() {
    // Gathers the timers taken out under the lock, to be cancelled once it is free; the restart
    // handler takes the same lock. When that handler is the caller, its own timer is among them.
    std::vector<DispatchSourceTimer> ended;
    {
        std::lock_guard lock(timersMutex_);
        // A restart timer that has fired but not yet checked its epoch now finds a different
        // number and gives up.
        ++epoch_;
        if (restartTimer_) ended.push_back(*std::exchange(restartTimer_, std::nullopt));
        if (auto poll = interruptionPoll_->end()) ended.push_back(*std::move(poll));

        auto xpcListener = XPCListener::anonymous();
        if (const auto previous = listener_->xpcListener()) previous->invalidate();
        listener_->setXpcListener(xpcListener);
        // Set before activation, so that no incoming connection finds the listener without a
        // delegate.
        xpcListener->setDelegate(listener_);
        xpcListener->activate();

        auto connection = XPCConnection::toMachService(machServiceName);
        connection->setRemoteObjectInterface(AgentMessageProtocols::uiAgentV2());
        // The connection it replaces is invalidated; its events are ignored.
        setXpcConnection(std::move(connection));
        start();
    }
    for (const auto& timer : ended) timer.cancel();
}

void UIAgentCommunication::stop() {
    // The base stops the link itself, on the connection's queue, when the
    // connection is invalidated; that stop leaves the restart to come.
    const auto connection = xpcConnection();
    // Without a connection there is no queue to be on, so the stop counts as the owner's.
    const bool ownersStop = !(connection && connection->queue().isCurrent());
    std::vector<DispatchSourceTimer> ended;
    {
        // Left unlocked for the link's own stop, which touches neither the epoch nor the timers: a
        // restart set in epoch 4 still finds epoch 4 when it fires.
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

void UIAgentCommunication::agentAccepted(pid_t pid) {
    // Stored before the delegate hears of it, so agentPid() already gives the new process inside
    // agentConnected().
    agentPid_ = pid;
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->agentConnected();
}

void UIAgentCommunication::connectionInvalidated() {
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->agentConnectionFailed();
}

void UIAgentCommunication::connectionInterrupted() {
    interruptionPoll_->interrupted([weakSelf = weak_from_this()](pid_t running) {
        if (const auto self = std::static_pointer_cast<UIAgentCommunication>(weakSelf.lock()))
            self->agentRunsAfterInterruption(running);
    });
}

void UIAgentCommunication::agentRunsAfterInterruption(pid_t running) {
    const pid_t saved = agentPid_.load();
    Logger::shared()->debug("Communication: Interruption handler. Saved agent pid: " + std::to_string(saved) +
                            ", running agent pid: " + std::to_string(running));
    // The same process still runs, so there is nothing to tell. With 412 saved, a running 412 ends
    // here, while 530 reaches the delegate and is then saved; so does any real pid while -1 is
    // saved.
    if (saved == running) return;
    if (const auto delegate = delegate_.wrappedValue().lock()) delegate->agentConnectionInterrupted();
    agentPid_ = running;
}

void UIAgentCommunication::restartAfterFailure() {
    std::vector<DispatchSourceTimer> ended;
    {
        std::lock_guard lock(timersMutex_);
        // A second failure within the delay replaces the pending restart and starts the wait
        // afresh.
        if (restartTimer_) ended.push_back(*std::exchange(restartTimer_, std::nullopt));
        // The epoch of the failure, which this method leaves as it is. If it is 4 and a stop() or
        // connect() makes it 5 before the timer fires, the handler sees 4 against 5 and returns.
        const std::uint64_t epoch = epoch_;
        DispatchSourceTimer timer(timerQueue_, clock_);
        timer.setEventHandler([weakSelf = weak_from_this(), epoch] {
            const auto self = std::static_pointer_cast<UIAgentCommunication>(weakSelf.lock());
            if (!self) return;
            {
                // A stop or connect of the owner since the failure wins.
                std::lock_guard lock(self->timersMutex_);
                if (epoch != self->epoch_) return;
            }
            // The lock must be free by now: connect() takes it again, and std::mutex is not
            // recursive. The endpoint goes second because it belongs to the listener connect() has
            // just made.
            self->connect();
            self->sendReverseEndpoint();
        });
        timer.schedule(DispatchTime::now(*clock_) + restartDelay);
        timer.resume();
        restartTimer_ = timer;
    }
    for (const auto& timer : ended) timer.cancel();
    // Said once the restart is on the clock, so that whoever reads it may move the clock on.
    Logger::shared()->error("Application Control: Communication with Quillmark Agent failed. Restarting in " +
                            std::to_string(restartDelay.count()) + " seconds...");
}

void UIAgentCommunication::resendEndpointAfterInterruption() {
    Logger::shared()->debug("Application Control: Comunnication with Quillmark Agent interrupted.");
    // A strong reference, unlike in the timers: the job waits for no delay and needs the link to
    // live until the endpoint is sent.
    DispatchQueue::global(QualityOfService::background).async([self = shared_from_this()] {
        std::static_pointer_cast<UIAgentCommunication>(self)->sendReverseEndpoint();
    });
}

// Both handlers are called unchecked, so callers must pass callable ones. When the result is false
// neither runs, and the caller has to complete the request itself.
bool UIAgentCommunication::sendMessage(const std::string& selector, std::vector<XPCValue> arguments,
                                       std::function<void(const XPCArguments&)> replied,
                                       std::function<void(const XPCError&)> failed) {
    const auto worker = DispatchQueue::global();
    return send(
        agentProtocol(), selector, std::move(arguments),
        [worker, replied = std::move(replied)](const XPCArguments& reply) {
            worker.async([replied, reply] { replied(reply); });
        },
        [worker, failed = std::move(failed)](const XPCError& error) {
            // Only the code crosses threads: an exception object's text may be
            // shared with the original, which its own thread destroys.
            worker.async([failed, code = error.code()] { failed(XPCError(code)); });
        });
}

void UIAgentCommunication::sendReverseEndpoint(Completion done) {
    const auto xpcListener = listener_->xpcListener();
    // One generic lambda for both outcomes: a reply and an error complete the call alike, so done
    // says that the attempt is over, not that it succeeded.
    const auto finish = [done](const auto&) { complete(done); };
    // The null check stands first, as the second condition asks the listener for its endpoint;
    // after a stop() there is no listener and nothing is sent.
    if (!xpcListener ||
        !sendMessage("reverseEndpointWithEndpoint:withReply:", {xpcListener->endpoint()}, finish, finish)) {
        Logger::shared()->error(
            "Communication: Failed to send reverse connection to Quillmark Agent. Service is not "
            "initialized.");
        complete(done);
    }
}

void UIAgentCommunication::saveSettings(const UIAgentSettings& settings, Completion done) {
    Logger::shared()->info("Communication: Saving application settings in Quillmark Agent");
    const std::string json = settings.toJSON().dump();
    const auto finish = [done](const auto&) { complete(done); };
    if (!sendMessage("saveSettingsWithSettings:withReply:", {XPCData(json.begin(), json.end())}, finish,
                     finish)) {
        Logger::shared()->error(
            "Communication: Failed to save application settings to Quillmark Agent. Service is not "
            "initialized.");
        complete(done);
    }
}

void UIAgentCommunication::doNotShow(const std::string& path, const std::string& username,
                                     QMPolicyActionId actionId, QMEventActionType actionType,
                                     const std::string& processPath, Completion done) {
    const auto finish = [done](const auto&) { complete(done); };
    // The arguments follow the order of the selector's parts, with both enums sent as 64-bit
    // integers; withReply: has no entry, as the handlers take its place.
    if (!sendMessage("doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:",
                     {path, username, static_cast<std::int64_t>(actionId),
                      static_cast<std::int64_t>(rawValue(actionType)), processPath},
                     finish, finish)) {
        Logger::shared()->error(
            "Communication: Failed to send do not show notification for path to Quillmark Agent. Service is "
            "not "
            "initialized.");
        complete(done);
    }
}

void UIAgentCommunication::removeDoNotShow(const std::string& filePath, Completion done) {
    const auto finish = [done](const auto&) { complete(done); };
    if (!sendMessage("removeDoNotShowForFileWithFilePath:withReply:", {filePath}, finish, finish)) {
        Logger::shared()->error(
            "Communication: Failed to send do not show to Quillmark Agent. Service is not initialized.");
        complete(done);
    }
}

// Asks the second version of the request first and the first version if that one fails, except for
// downgradeWithV1Protocol, which goes straight to the first. The caller gets the agent's answer,
// or false after a final error or without a connection.
void UIAgentCommunication::updateQuillmarkApp(const std::string& updateFilePath,
                                              VersionCompareResult versionCompareResult,
                                              std::function<void(bool)> done) {
    const auto finish = [done](bool result) {
        if (done) done(result);
    };
    const auto failure = [finish](const XPCError& error) {
        Logger::shared()->error(updateFailure + error.what());
        finish(false);
    };
    const auto notInitialized = [finish] {
        Logger::shared()->error(updateFailure + "serviceNotInitialized");
        finish(false);
    };
    const std::string first = "updateQuillmarkAppWithUpdateFilePath:withReply:";
    if (versionCompareResult == VersionCompareResult::downgradeWithV1Protocol) {
        const bool sent = sendMessage(
            first, {updateFilePath},
            [finish](const XPCArguments& reply) {
                Logger::shared()->debug(
                    "Communication: downgradeWithV1Protocol requested. updateQuillmarkApp: " +
                    text(reply.boolean(0)));
                finish(reply.boolean(0));
            },
            failure);
        if (!sent) notInitialized();
        return;
    }
    // An agent that does not know the second version fails it; the first
    // version is then asked with the same path.
    const auto fallback = [weakSelf = weak_from_this(), first, updateFilePath, finish, failure,
                           notInitialized](const XPCError&) {
        // The error is not looked at, so whatever failed the second version leads here; a reply of
        // false is no error and is passed on as the answer. If the link has gone meanwhile, self
        // is null, sent is false and the caller still gets its false.
        const auto self = std::static_pointer_cast<UIAgentCommunication>(weakSelf.lock());
        const bool sent = self && self->sendMessage(
                                      first, {updateFilePath},
                                      [finish](const XPCArguments& reply) {
                                          Logger::shared()->debug(
                                              "Communication: Old Agent detected. updateQuillmarkApp: " +
                                              text(reply.boolean(0)));
                                          finish(reply.boolean(0));
                                      },
                                      failure);
        if (!sent) notInitialized();
    };
    const bool sent = sendMessage(
        "updateQuillmarkAppV2WithUpdateFilePath:withReply:", {updateFilePath},
        [finish](const XPCArguments& reply) {
            Logger::shared()->debug("Communication: New Agent detected. updateQuillmarkAppV2: " +
                                    text(reply.boolean(0)));
            finish(reply.boolean(0));
        },
        fallback);
    // Nothing was sent here, so neither the reply handler nor the fallback will run, and the
    // caller must be answered directly.
    if (!sent) notInitialized();
}

}  // namespace qm::uiagent
