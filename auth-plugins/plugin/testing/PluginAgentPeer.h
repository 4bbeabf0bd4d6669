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

namespace qm::authplugin::testing {

// Plays the agent's side of the plug-in's link: listens on the agent's
// service under the system root in force, records every request and answers
// with the scripted reply, or holds replies until told.
class PluginAgentPeer : public XPCListenerDelegate, public std::enable_shared_from_this<PluginAgentPeer> {
  public:
    struct Answer {
        std::int64_t status = 2;
        std::optional<std::string> username;
        std::optional<std::string> password;
    };
    struct Request {
        std::string selector;
        std::string username;
        std::string processPath;
        std::int32_t pid = 0;
    };

    // None holds every reply.
    static std::shared_ptr<PluginAgentPeer> start(std::optional<Answer> answer);
    ~PluginAgentPeer() override;

    void setAnswer(std::optional<Answer> answer);
    std::vector<Request> requests() const;
    bool waitForRequests(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30)) const;
    // Answers the first `count` replies held so far.
    void answerHeld(const Answer& answer, std::size_t count = SIZE_MAX);
    void stop();

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override;

  private:
    class Exported;
    void received(Request request, XPCReply reply);

    std::shared_ptr<XPCListener> listener_;
    std::shared_ptr<Exported> exported_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Answer> answer_;
    std::vector<Request> requests_;
    std::vector<std::pair<std::string, XPCReply>> held_;
    std::vector<std::shared_ptr<XPCConnection>> connections_;
};

}  // namespace qm::authplugin::testing
