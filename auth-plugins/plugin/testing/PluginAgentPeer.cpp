/*
 * Stands in for the agent at the other end of the plug-in's XPC connection. An accepted connection
 * delivers calls to the exported object, which turns each into a Request and passes it to
 * received. There it is recorded and either answered at once with the preset answer or held until
 * answerHeld. One mutex guards the answer, requests, held replies and connections, and is released
 * before replies are sent or connections invalidated.
 */
#include "auth-plugins/plugin/testing/PluginAgentPeer.h"

#include <algorithm>

#include "auth-plugins/plugin/AuthPluginCommunication.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm::authplugin::testing {

namespace {

// An absent value becomes an empty XPCValue, which keeps it apart from an empty string.
XPCValue text(const std::optional<std::string>& value) {
    return value ? XPCValue(*value) : XPCValue();
}

// The reply's shape depends on the selector: an elevation gets the status first and then the
// credentials, anything else the credentials alone.
void replyWith(const std::string& selector, const XPCReply& reply, const PluginAgentPeer::Answer& answer) {
    if (selector == AuthPluginCommunication::kElevationSelector)
        reply({XPCValue(answer.status), text(answer.username), text(answer.password)});
    else
        reply({text(answer.username), text(answer.password)});
}

}  // namespace

class PluginAgentPeer::Exported : public XPCExportedObject {
  public:
    // The peer owns this object, so a strong pointer back would keep both alive for ever.
    explicit Exported(std::weak_ptr<PluginAgentPeer> peer) : peer_(std::move(peer)) {}
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        const auto peer = peer_.lock();
        if (!peer) return;
        Request request{method.selector, {}, {}, 0};
        // Only an elevation has its arguments read; other requests are recorded with empty strings
        // and pid 0.
        if (method.selector == AuthPluginCommunication::kElevationSelector) {
            request.username = arguments.string(0);
            request.processPath = arguments.string(1);
            request.pid = arguments.int32(2);
        }
        peer->received(std::move(request), reply);
    }

  private:
    std::weak_ptr<PluginAgentPeer> peer_;
};

std::shared_ptr<PluginAgentPeer> PluginAgentPeer::start(std::optional<Answer> answer) {
    auto peer = std::make_shared<PluginAgentPeer>();
    peer->answer_ = std::move(answer);
    // The exported object needs a weak pointer to the peer, which is why this happens here and not
    // in a constructor. The listener is activated last, when the answer and the object are in
    // place for the first connection.
    peer->exported_ = std::make_shared<Exported>(peer);
    peer->listener_ =
        XPCListener::machService(AuthPluginCommunication::kServiceName, XPCServiceUsers::everyLocalUser);
    peer->listener_->setDelegate(peer);
    peer->listener_->activate();
    return peer;
}

PluginAgentPeer::~PluginAgentPeer() {
    stop();
}

// Takes connections and held replies out under the lock but invalidates without it, so a callback
// that needs the mutex cannot deadlock. Replies still held are dropped unanswered.
void PluginAgentPeer::stop() {
    if (listener_) listener_->invalidate();
    std::vector<std::shared_ptr<XPCConnection>> connections;
    std::vector<std::pair<std::string, XPCReply>> held;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
        held.swap(held_);
    }
    for (const auto& connection : connections) connection->invalidate();
}

// Affects later requests only; those already held still wait for answerHeld.
void PluginAgentPeer::setAnswer(std::optional<Answer> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

std::vector<PluginAgentPeer::Request> PluginAgentPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts all requests since the start, not since the last wait, and returns false when the bound
// passes first.
bool PluginAgentPeer::waitForRequests(std::size_t count, std::chrono::seconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void PluginAgentPeer::answerHeld(const Answer& answer, std::size_t count) {
    std::vector<std::pair<std::string, XPCReply>> held;
    {
        std::lock_guard lock(mutex_);
        // Takes the oldest first and no more than there are: with three held, a count of 2 leaves
        // the newest waiting and a count of 5 answers all three.
        const auto end = held_.begin() + static_cast<std::ptrdiff_t>(std::min(count, held_.size()));
        held.assign(held_.begin(), end);
        held_.erase(held_.begin(), end);
    }
    for (const auto& [selector, reply] : held) replyWith(selector, reply, answer);
}

bool PluginAgentPeer::listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) {
    connection->setExportedInterface(AgentMessageProtocols::authPlugin());
    connection->setExportedObject(exported_);
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }
    // Activated only once the interface and object are set, so that no call arrives before there
    // is something to receive it.
    connection->activate();
    return true;
}

void PluginAgentPeer::received(Request request, XPCReply reply) {
    std::optional<Answer> answer;
    // Copied because the request is moved into the list before the selector is needed again.
    const std::string selector = request.selector;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        answer = answer_;
        // Held under the same lock that records the request, so a test woken by waitForRequests
        // finds the reply ready for answerHeld.
        if (!answer) held_.emplace_back(selector, reply);
    }
    changed_.notify_all();
    if (answer) replyWith(selector, reply, *answer);
}

}  // namespace qm::authplugin::testing
