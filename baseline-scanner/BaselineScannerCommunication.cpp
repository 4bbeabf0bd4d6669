/*
 * Keeps the scanner's two-way link to the agent: an outgoing connection to the agent's service and
 * an anonymous listener on which the agent calls back. connectToAgent() has to run first, since it
 * sets up both; sendReverseEndpoint() then gives the agent the listener's endpoint, and the
 * agent's call-back passes shouldAccept(), which saves its process id. connectionInterrupted()
 * later compares that id with the running agent to tell a restart from a short break. Stopping or
 * invalidation takes the listener down, so another connectToAgent() is needed before the endpoint
 * can be offered again.
 */
#include "baseline-scanner/BaselineScannerCommunication.h"

#include <cstdlib>
#include <future>
#include <utility>

#include "baseline-scanner/BaselineReverseMessage.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentRecognition.h"
#include "shared/ipc/QMXPCCommunicationListener.h"

namespace qm::scanner {

// The delegate of the link's anonymous listeners: it lets the agent in, and
// nobody else.
class BaselineScannerCommunicationListener : public QMXPCCommunicationListener {
  public:
    BaselineScannerCommunicationListener(std::shared_ptr<BaselineReverseMessage> baselineMessage,
                                         std::shared_ptr<const PeerIdentityResolver> identityResolver,
                                         std::function<bool(const PeerIdentity&)> isAgent)
        : baselineMessage_(std::move(baselineMessage)),
          identityResolver_(std::move(identityResolver)),
          isAgent_(std::move(isAgent)) {
        // Only ever made with the object it exports.
        if (!baselineMessage_) std::abort();
    }

    void setBaselineScannerCommunication(std::weak_ptr<BaselineScannerCommunication> link) {
        baselineScannerCommunication_ = std::move(link);
    }

    bool shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) override {
        const auto logger = Logger::shared();
        const PeerIdentity identity = identityResolver_->resolve(*newConnection);
        const std::string pid = std::to_string(identity.pid);
        logger->debug("Communication: New XPC connection received from " + pid);
        // Without an executable path the caller is turned away before isAgent_ is asked.
        if (!identity.executablePath) {
            logger->debug("Communication: Cannot get application data for PID: " + pid);
            return false;
        }
        logger->debug("Communication: Got process path from LibProc: " + *identity.executablePath +
                      ", and its bundle: " + identity.bundleRoot);
        const std::string identifier = identity.bundleIdentifier.value_or("nil");
        logger->debug("Communication: XPC connection bundle id: " + identifier);
        // Who the process is, from the kernel's record and the file system:
        // an Info.plist naming the agent is what any user can write beside a
        // program of his own.
        if (!isAgent_(identity)) {
            logger->error("Communication: Unknown app with bundle id " + identifier +
                          " tried to connect to Baseline Scanner");
            return false;
        }
        // Interface and object are set before activate(), so no message can arrive on a connection
        // that has nothing to answer it.
        newConnection->setExportedInterface(AgentMessageProtocols::baselineScannerReverse());
        newConnection->setExportedObject(baselineMessage_);
        if (const auto link = baselineScannerCommunication_.wrappedValue().lock())
            link->agentPid_.store(identity.pid);
        newConnection->activate();
        return true;
    }

  private:
    const std::shared_ptr<BaselineReverseMessage> baselineMessage_;
    const std::shared_ptr<const PeerIdentityResolver> identityResolver_;
    const std::function<bool(const PeerIdentity&)> isAgent_;
    // Weak because the link owns this listener; a strong reference would keep both alive forever.
    RWLockValue<std::weak_ptr<BaselineScannerCommunication>> baselineScannerCommunication_;
};

std::shared_ptr<BaselineScannerCommunication> BaselineScannerCommunication::create(
    std::shared_ptr<BaselineReverseMessage> baselineMessage, Collaborators collaborators) {
    std::shared_ptr<BaselineScannerCommunication> link(
        new BaselineScannerCommunication(std::move(baselineMessage), std::move(collaborators)));
    // Done here and not in the constructor, because a weak reference needs the shared pointer that
    // now owns the link.
    link->listener_->setBaselineScannerCommunication(link);
    return link;
}

// The identity resolver and isAgent are read from collaborators_, as the parameter has been moved
// from; this relies on collaborators_ being declared before listener_.
BaselineScannerCommunication::BaselineScannerCommunication(
    std::shared_ptr<BaselineReverseMessage> baselineMessage, Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      listener_(std::make_shared<BaselineScannerCommunicationListener>(
          std::move(baselineMessage), collaborators_.identityResolver, collaborators_.isAgent)) {}

void BaselineScannerCommunication::connectToAgent() {
    auto listener = XPCListener::anonymous();
    listener->setDelegate(listener_);
    listener->activate();
    // The new listener is stored before the old one is invalidated, so whoever asks for the
    // listener after that gets one that still works.
    const auto previous = listener_->xpcListener();
    listener_->setXpcListener(std::move(listener));
    if (previous) previous->invalidate();

    auto connection = XPCConnection::toMachService(collaborators_.agentServiceName);
    connection->setRemoteObjectInterface(AgentMessageProtocols::baselineScanner());
    setXpcConnection(std::move(connection));
    start();
}

void BaselineScannerCommunication::sendAndWait(const std::string& selector, std::vector<XPCValue> arguments) {
    // The first of the reply and the error ends the wait.
    struct Outcome {
        std::promise<void> promise;
        std::atomic<bool> delivered{false};
        void deliver() {
            // A promise accepts one value and throws on a second, so exchange lets just the first
            // of the two handlers through, even when they run at the same time.
            if (!delivered.exchange(true)) promise.set_value();
        }
    };
    // Shared with both handlers, as the one that loses may still run after this call has returned.
    const auto outcome = std::make_shared<Outcome>();
    auto done = outcome->promise.get_future();
    const auto connection = xpcConnection();
    if (!connection) return;
    connection->remoteObjectProxyWithErrorHandler([outcome](const XPCError&) { outcome->deliver(); })
        .send(selector, std::move(arguments), [outcome](const XPCArguments&) { outcome->deliver(); });
    // Blocks until a handler runs, so the caller must not be on the thread that delivers replies.
    done.wait();
}

void BaselineScannerCommunication::sendReverseEndpoint() {
    if (!xpcConnection()) {
        Logger::shared()->error(
            "Communication: Reverse comminication is not initialized. Cannot communicate.");
        return;
    }
    const auto xpcListener = listener_->xpcListener();
    if (!xpcListener) {
        Logger::shared()->error("Communication: XPC listener is not initialized. Cannot communicate.");
        return;
    }
    sendAndWait("reverseEndpointWithEndpoint:withReply:", {xpcListener->endpoint()});
}

void BaselineScannerCommunication::sendScanCompleted() {
    if (!xpcConnection()) {
        Logger::shared()->error("Communication: ES Service is not initialized to send scan complete message");
        return;
    }
    sendAndWait("scanCompletedWithReply:", {});
}

void BaselineScannerCommunication::invalidateListener() {
    const auto listener = listener_->xpcListener();
    // Cleared before it is invalidated, so later sends find no listener; a second call finds null
    // and has nothing to invalidate.
    listener_->setXpcListener(nullptr);
    if (listener) listener->invalidate();
}

void BaselineScannerCommunication::stop() {
    invalidateListener();
    QMXPCCommunication::stop();
}

void BaselineScannerCommunication::connectionInvalidated() {
    invalidateListener();
    if (const auto delegate = baselineScannerCommunicationDelegate_.wrappedValue().lock())
        delegate->baselineScannerCommunicationFailed();
}

void BaselineScannerCommunication::connectionInterrupted() {
    std::vector<pid_t> pids;
    do {
        // The wait comes before the first look and is repeated every two seconds while no agent
        // runs, blocking the calling thread.
        collaborators_.sleep(std::chrono::seconds(2));
        // A link stopped meanwhile has no agent to wait for.
        if (!isRunning()) return;
        pids = collaborators_.runningAgentPids();
    } while (pids.empty());
    const pid_t running = pids.back();
    Logger::shared()->debug(
        "Communication: Interruption handler. Saved agent pid: " + std::to_string(agentPid_.load()) +
        ", running agent pid: " + std::to_string(running));
    // With 410 saved, a running 410 means that the same agent is still there and the delegate
    // hears nothing, while 522 is reported as a restart and then saved. Before any call-back the
    // saved value is -1, so the first agent found counts as a restart.
    if (running == agentPid_.load()) return;
    if (const auto delegate = baselineScannerCommunicationDelegate_.wrappedValue().lock())
        delegate->agentRestarted();
    agentPid_.store(running);
}

}  // namespace qm::scanner
