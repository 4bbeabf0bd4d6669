#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/XPCListener.h"

namespace qm::pam::testing {

// Plays the agent's side of the module's link for the tests: it listens on
// the agent's service under the system root in force, records every request
// and answers each with the scripted status, or holds the reply until told.
class TestAgentPeer : public XPCListenerDelegate, public std::enable_shared_from_this<TestAgentPeer> {
  public:
    struct Request {
        std::string username;
        bool isSudoProcess = false;
    };

    // Listening once this returns; none answers a held reply.
    static std::shared_ptr<TestAgentPeer> start(std::optional<std::int64_t> answer);
    ~TestAgentPeer() override;

    void setAnswer(std::optional<std::int64_t> answer);
    std::vector<Request> requests() const;
    // Whether that many requests came within the bound.
    bool waitForRequests(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30)) const;
    // Answers the replies held so far.
    void answerHeld(std::int64_t status);
    void stop();

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override;

  private:
    class Exported;
    void received(Request request, XPCReply reply);

    std::shared_ptr<XPCListener> listener_;
    std::shared_ptr<Exported> exported_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::int64_t> answer_;
    std::vector<Request> requests_;
    std::vector<XPCReply> held_;
    std::vector<std::shared_ptr<XPCConnection>> connections_;
};

}  // namespace qm::pam::testing
