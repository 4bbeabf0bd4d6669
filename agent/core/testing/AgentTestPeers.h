#pragma once

// Peers of the agent's message service played inside a test: a peer's
// identity chosen by the test, and a peer program with its private listener
// and reverse object.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/AgentCommunication.h"
#include "agent/core/testing/RecordingAgentDelegates.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/InstalledPaths.h"
#include "shared/ipc/PeerIdentityResolver.h"

namespace qm::test {

inline const std::string kAppPath(installed::applicationExecutable);
inline const std::string kUIAgentPath(installed::uiAgentExecutable);

// Every peer is taken for the kind the test last chose.
class SwitchableIdentity : public PeerIdentityResolver {
  public:
    void set(std::string path, std::string identifier) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
        identifier_ = std::move(identifier);
    }
    PeerIdentity resolve(const XPCConnection& connection) const override {
        std::lock_guard lock(mutex_);
        PeerIdentity identity;
        identity.pid = connection.processIdentifier();
        identity.uid = connection.effectiveUserIdentifier();
        identity.executablePath = path_;
        identity.bundleRoot = installed::applicationBundle;
        identity.bundleIdentifier = identifier_;
        identity.executableIsRootOnly = true;
        return identity;
    }

  private:
    mutable std::mutex mutex_;
    std::string path_ = kAppPath;
    std::string identifier_ = "com.quillmark.app";
};

inline const std::string kHealthServicePath(installed::healthService);

// A peer program's reverse object: records each call's selector, followed by
// its truth values, and answers with the values a test set.
class ReverseRecorder : public XPCExportedObject, public EventLog {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        std::string line = method.selector;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (const auto* flag = std::get_if<bool>(&arguments[i].storage()))
                line += *flag ? " true" : " false";
            if (const auto* text = std::get_if<std::string>(&arguments[i].storage())) texts.push_back(*text);
        }
        std::vector<XPCValue> values;
        {
            std::lock_guard lock(mutex_);
            texts_.push_back(std::move(texts));
            values = answer_;
        }
        add(line);
        reply(values);
    }
    // The text arguments of every call, in the order of the calls.
    std::vector<std::vector<std::string>> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    void setAnswer(std::vector<XPCValue> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<XPCValue> answer_;
    std::vector<std::vector<std::string>> texts_;
};

// A peer as the tests play it: a private listener exporting its reverse
// protocol, whose endpoint it hands to the agent's service.
class Peer : public XPCListenerDelegate, public std::enable_shared_from_this<Peer> {
  public:
    Peer(const XPCInterface& agentProtocol, const XPCInterface& reverseProtocol) : reverse_(reverseProtocol) {
        connection->setRemoteObjectInterface(agentProtocol);
        connection->activate();
    }
    ~Peer() override {
        connection->invalidate();
        listener->invalidate();
    }
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& back) override {
        back->setExportedInterface(reverse_);
        back->setExportedObject(recorder);
        back->activate();
        std::lock_guard lock(mutex_);
        accepted_.push_back(back);
        return true;
    }
    // Sends the endpoint of the peer's listener and waits for the reply;
    // `answer` is what the peer replies to the agent's calls.
    static std::shared_ptr<Peer> connect(const XPCInterface& agentProtocol,
                                         const XPCInterface& reverseProtocol,
                                         std::vector<XPCValue> answer = {}) {
        auto peer = std::make_shared<Peer>(agentProtocol, reverseProtocol);
        peer->recorder->setAnswer(std::move(answer));
        peer->listener->setDelegate(peer);
        peer->listener->activate();
        auto replied = std::make_shared<std::promise<bool>>();
        auto future = replied->get_future();
        peer->connection
            ->remoteObjectProxyWithErrorHandler([replied](const XPCError&) { replied->set_value(false); })
            .send("reverseEndpointWithEndpoint:withReply:", {peer->listener->endpoint()},
                  [replied](const XPCArguments&) { replied->set_value(true); });
        EXPECT_TRUE(future.get());
        return peer;
    }

    std::shared_ptr<ReverseRecorder> recorder = std::make_shared<ReverseRecorder>();
    std::shared_ptr<XPCListener> listener = XPCListener::anonymous();
    std::shared_ptr<XPCConnection> connection = XPCConnection::toMachService(AgentCommunication::serviceName);

  private:
    XPCInterface reverse_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

}  // namespace qm::test
