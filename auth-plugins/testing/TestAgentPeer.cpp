/*
 * Accepts connections on the agent's service and turns each matching call into a recorded request.
 * A call enters through Exported::invoke and goes on to received, which replies with the current
 * status or keeps the reply for answerHeld. One mutex guards the answer, requests, held replies
 * and connections, while replies and connection invalidations run outside it, so a callback that
 * enters the peer again does not deadlock.
 */
#include "auth-plugins/testing/TestAgentPeer.h"

#include "auth-plugins/AuthModuleCommunication.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm::pam::testing {

class TestAgentPeer::Exported : public XPCExportedObject {
  public:
    // The peer owns this object, so a strong pointer back would keep both alive forever.
    explicit Exported(std::weak_ptr<TestAgentPeer> peer) : peer_(std::move(peer)) {}
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        // Calls with another selector are neither recorded nor answered.
        if (method.selector != AuthModuleCommunication::kSelector) return;
        if (const auto peer = peer_.lock())
            peer->received({arguments.string(0), arguments.boolean(1)}, reply);
    }

  private:
    std::weak_ptr<TestAgentPeer> peer_;
};

std::shared_ptr<TestAgentPeer> TestAgentPeer::start(std::optional<std::int64_t> answer) {
    auto peer = std::make_shared<TestAgentPeer>();
    peer->answer_ = answer;
    peer->exported_ = std::make_shared<Exported>(peer);
    peer->listener_ =
        XPCListener::machService(AuthModuleCommunication::kServiceName, XPCServiceUsers::everyLocalUser);
    // The delegate and exported object are in place before activation, since a client may connect
    // at once.
    peer->listener_->setDelegate(peer);
    peer->listener_->activate();
    return peer;
}

TestAgentPeer::~TestAgentPeer() {
    stop();
}

void TestAgentPeer::stop() {
    // The listener goes first, then the connections it accepted. Held replies are dropped
    // unanswered.
    if (listener_) listener_->invalidate();
    std::vector<std::shared_ptr<XPCConnection>> connections;
    std::vector<XPCReply> held;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
        held.swap(held_);
    }
    for (const auto& connection : connections) connection->invalidate();
}

void TestAgentPeer::setAnswer(std::optional<std::int64_t> answer) {
    // Affects later requests only; replies already held wait for answerHeld.
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

std::vector<TestAgentPeer::Request> TestAgentPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool TestAgentPeer::waitForRequests(std::size_t count, std::chrono::seconds bound) const {
    std::unique_lock lock(mutex_);
    // Counts since start, not since this call: with 2 requests recorded, waiting for 2 returns
    // immediately.
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void TestAgentPeer::answerHeld(std::int64_t status) {
    std::vector<XPCReply> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (const auto& reply : held) reply({status});
}

bool TestAgentPeer::listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) {
    connection->setExportedInterface(AgentMessageProtocols::authModule());
    connection->setExportedObject(exported_);
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }
    connection->activate();
    return true;
}

void TestAgentPeer::received(Request request, XPCReply reply) {
    std::optional<std::int64_t> answer;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        answer = answer_;
        // Recorded and held under one lock, so a test woken by waitForRequests finds the reply
        // when it calls answerHeld.
        if (!answer) held_.push_back(reply);
    }
    changed_.notify_all();
    if (answer) reply({*answer});
}

}  // namespace qm::pam::testing
