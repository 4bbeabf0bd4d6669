// What the agent does when a peer's link back comes up or goes down, and the
// elevation outcomes it turns into notifications for the UI agent. Link
// events arrive on the connections' queues: their work moves to other queues
// so the handlers return at once.

#include <nlohmann/json.hpp>

#include "agent/core/AgentCommunication.h"
#include "agent/core/AppCommunication.h"
#include "agent/core/BaselineScannerCommunication.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/maintenance/BaselineScan.h"
#include "agent/reporting/BlockedStorage.h"
#include "agent/reporting/RealtimeUnifiedAuditReporter.h"
#include "agent/stores/DoNotShowPersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/Logger.h"
#include "shared/server/QMServerFinder.h"

namespace qm {

namespace {

// The notification's record as the UI agent reads it, or none after the error line.
std::optional<XPCData> encodeForUIAgent(const NotificationFileInfo& info, const LogSink& log) {
    try {
        const std::string json = info.toJSON().dump();
        return XPCData(json.begin(), json.end());
    } catch (const std::exception& error) {
        log(OSLogType::error,
            std::string("Agent: Cannot encode elevation request to for sending to UI Agent. ") +
                error.what());
        return std::nullopt;
    }
}

}  // namespace

void Application::appConnectionEstablished() {
    const auto& log = collaborators_.log;
    log(OSLogType::info, "Agent: Quillmark Application connection established");
    // The application turns the network filter on only when it hears that
    // Endpoint Security started; an agent that started before the
    // application linked told nobody then.
    if (applicationStatus_.esInitialized->load())
        communication_->appCommunication->endpointSecurityInitialized();
    // The three exchanges do not wait for each other. A user's application
    // may link again and again: what they log is his, as the link's is.
    if (collaborators_.session->computerRegisterInfo().isBroken()) {
        DispatchQueue::global().async(Logger::carryingThreadLogger([self = shared_from_this()] {
            self->collaborators_.log(OSLogType::info,
                                     "Agent: Computer has not been registered yet. Retrieving group key.");
            self->communication_->appCommunication->groupKeyRequired();
        }));
    }
    DispatchQueue::global().async(
        Logger::carryingThreadLogger([self = shared_from_this()] { self->applyOptions(); }));
    DispatchQueue::global().async(Logger::carryingThreadLogger([self = shared_from_this()] {
        const auto& communication = *self->communication_;
        const auto asked = communication.appLinkPeer();
        const auto custom = communication.appCommunication->getCustomApiServer();
        if (!custom) return;
        // Every later check-in, download and report goes to that server with
        // the device's registration, and its answers decide the device's
        // policies and options: a device-wide change, taken as one is from
        // the process at the link, whichever answered.
        const auto answered = communication.appLinkPeer();
        const auto refusal =
            !asked || !answered || asked->process() != answered->process()
                ? std::optional<std::string>("the application's link changed while it answered")
                : self->refusalOf({"getCustomApiServerWithReply:", PeerRequestClass::deviceChange}, *asked);
        if (refusal) {
            const auto peer = answered.value_or(XPCPeerCredentials{});
            self->collaborators_.log(OSLogType::error,
                                     "Agent: Ignored the custom API server " + *custom + " of PID " +
                                         std::to_string(peer.pid) + " (user " +
                                         std::to_string(static_cast<long long>(static_cast<int>(peer.uid))) +
                                         "): " + *refusal);
            return;
        }
        self->collaborators_.session->setCustomApiServer(*custom);
        self->communication_->uiAgentCommunication->saveCustomApiServer(*custom);
    }));
}

void Application::appConnectionLost() {
    // A user's application may link and hang up again and again: the loss
    // of its link is his to hold to his share of lines.
    const auto holder = communication_->appLinkPeer();
    const QMPeerRefusalLog::ServingPeer serving(communication_->refusals(), holder ? holder->uid : 0);
    collaborators_.log(OSLogType::info, "Agent: Quillmark Application connection lost");
    DispatchQueue::main().async(
        Logger::carryingThreadLogger([reporter = realtimeUnifiedAuditReporter_] { reporter->stop(); }));
}

void Application::appConnectionInterrupted() {
    collaborators_.log(OSLogType::debug, "Agent: Quillmark Application connection interrupted");
}

void Application::uiAgentConnectionEstablished() {
    // Sent before the link is reported, so that whatever the report sets off
    // finds the UI agent with its data.
    resendCheckinDataToUIAgent();
    collaborators_.log(OSLogType::info, "Agent: Quillmark UI Agent connection established");
}

void Application::uiAgentConnectionLost() {
    const auto holder = communication_->uiAgentLinkPeer();
    const QMPeerRefusalLog::ServingPeer serving(communication_->refusals(), holder ? holder->uid : 0);
    collaborators_.log(OSLogType::info, "Agent: Quillmark UI Agent connection lost");
}

void Application::uiAgentConnectionInterrupted() {
    collaborators_.log(OSLogType::debug, "Agent: Quillmark UI Agent connection interrupted");
}

void Application::baselineScannerConnectionEstablished() {
    collaborators_.log(OSLogType::info, "Agent: Quillmark Baseline Scanner connection established");
    DispatchQueue::global().async([self = shared_from_this()] {
        if (!self->baselineScanActive()) return;
        self->communication_->baselineScannerCommunication->apiServersUpdated(
            self->collaborators_.session->serverFinder()->getAllApiServers());
    });
}

void Application::baselineScannerConnectionLost() {
    collaborators_.log(OSLogType::info, "Agent: Quillmark Baseline Scanner connection lost");
}

void Application::baselineScannerConnectionInterrupted() {
    collaborators_.log(OSLogType::debug, "Agent: Quillmark Baseline Scanner connection interrupted");
}

void Application::healthServiceConnectionLost() {
    collaborators_.log(OSLogType::info, "Agent: Quillmark Health Service connection lost");
}

void Application::healthServiceConnectionInterrupted() {
    collaborators_.log(OSLogType::debug, "Agent: Quillmark Health Service connection interrupted");
}

void Application::requestElevation(const NotificationFileInfo& info) {
    const auto& log = collaborators_.log;
    const auto doNotShow = policyDatabase_->doNotShowStorage();
    const bool hidden =
        doNotShow && doNotShow->contains(QMEventActionType::elevate, info.actionId(), info.fullPath(),
                                         info.username(), info.processName());
    log(OSLogType::debug, "Agent: Elevation blocked for " + info.fullPath() +
                              ". Application is in do not show list - " + (hidden ? "true" : "false"));
    if (!hidden) {
        auto data = encodeForUIAgent(info, log);
        // An item that cannot be shown is not listed either.
        if (!data) return;
        log(OSLogType::debug, "Agent: Sending Request Elevation for process path: " + info.fullPath());
        communication_->uiAgentCommunication->showRequestElevationNotification(std::move(*data));
    }
    if (const auto blocked = policyDatabase_->blockedStorage()) blocked->add(info);
}

void Application::notifyApplicationElevated(const NotificationFileInfo& info) {
    const auto& log = collaborators_.log;
    auto data = encodeForUIAgent(info, log);
    if (!data) return;
    log(OSLogType::debug, "Agent: Sending Request Elevation for process path: " + info.fullPath());
    communication_->uiAgentCommunication->showApplicationElevatedNotification(std::move(*data));
}

}  // namespace qm
