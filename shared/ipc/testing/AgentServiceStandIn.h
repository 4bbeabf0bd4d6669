#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "tests/support/CallLog.h"

namespace qm::test {

// The agent's message service as a companion's link tests play it, in the
// test process: it takes every connection to the named service while
// `accepting`, exports the protocol it is given, logs the selector of every
// message, keeps the last endpoint a link hands it and answers true, or what
// a test set for a selector.
//
// A connection keeps the object it exports while a message waits on its
// queue, so the service lives in a core the connections share: a message
// still on its way when a test ends (a link's late resend of its endpoint)
// finds a service that still lives. The end of the stand-in stops taking
// connections and drops those it took, which then let the core go.
class AgentServiceStandIn {
  public:
    // The selectors received, in order.
    using Log = CallLog;

    static constexpr const char* endpointSelector = "reverseEndpointWithEndpoint:withReply:";

    AgentServiceStandIn(std::string serviceName, XPCInterface protocol)
        : core_(std::make_shared<Core>(std::move(protocol))),
          log(core_->log),
          accepting(core_->accepting),
          listener_(XPCListener::machService(std::move(serviceName), XPCServiceUsers::everyLocalUser)) {
        listener_->setDelegate(core_);
        listener_->activate();
    }
    ~AgentServiceStandIn() {
        listener_->invalidate();
        core_->end();
    }
    AgentServiceStandIn(const AgentServiceStandIn&) = delete;
    AgentServiceStandIn& operator=(const AgentServiceStandIn&) = delete;

    // None: the reply block is let go, as an agent that does not know the
    // message.
    void answer(const std::string& selector, std::optional<bool> value) {
        std::lock_guard lock(core_->mutex);
        core_->answers[selector] = value;
    }
    // The agent's process went away: every connection it took ends.
    void dropConnections() { core_->dropConnections(); }
    std::size_t count(const std::string& selector) const {
        std::size_t found = 0;
        for (const auto& call : log.calls()) found += call == selector;
        return found;
    }
    // Calls the link back on the last endpoint it handed over, as the agent
    // does: `selector` of the reverse protocol; "reply", or "error <code>".
    std::string callBack(const XPCInterface& reverse, const std::string& selector) {
        XPCListenerEndpoint endpoint;
        {
            std::lock_guard lock(core_->mutex);
            endpoint = core_->endpoint;
        }
        auto back = XPCConnection::toEndpoint(endpoint);
        back->setRemoteObjectInterface(reverse);
        back->activate();
        auto outcome = std::make_shared<std::promise<std::string>>();
        auto future = outcome->get_future();
        back->remoteObjectProxyWithErrorHandler([outcome](const XPCError& error) {
                outcome->set_value("error " + std::to_string(static_cast<int>(error.code())));
            })
            .send(selector, {}, [outcome](const XPCArguments&) { outcome->set_value("reply"); });
        const std::string result = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready
                                       ? future.get()
                                       : "no answer";
        std::lock_guard lock(core_->mutex);
        core_->backConnections.push_back(back);
        return result;
    }

  private:
    class Core : public XPCListenerDelegate,
                 public XPCExportedObject,
                 public std::enable_shared_from_this<Core> {
      public:
        explicit Core(XPCInterface protocol) : protocol_(std::move(protocol)) {}

        bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
            if (!accepting) return false;
            connection->setExportedInterface(protocol_);
            connection->setExportedObject(shared_from_this());
            {
                // Kept before it runs: a test that saw its first message and
                // drops the connections must find it among them.
                std::lock_guard lock(mutex);
                if (ended_) return false;
                accepted_.push_back(connection);
            }
            connection->activate();
            return true;
        }
        void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
            std::optional<bool> answer = true;
            {
                std::lock_guard lock(mutex);
                if (method.selector == endpointSelector) endpoint = arguments.endpoint(0);
                if (const auto found = answers.find(method.selector); found != answers.end())
                    answer = found->second;
            }
            log.add(method.selector);
            if (!answer) return;
            if (method.reply.empty())
                reply();
            else
                reply({*answer});
        }
        void dropConnections() {
            std::vector<std::shared_ptr<XPCConnection>> accepted;
            {
                std::lock_guard lock(mutex);
                accepted.swap(accepted_);
            }
            for (const auto& connection : accepted) connection->invalidate();
        }
        // No connection is taken from now on; those taken are dropped.
        void end() {
            {
                std::lock_guard lock(mutex);
                ended_ = true;
            }
            dropConnections();
        }

        Log log;
        std::atomic<bool> accepting{true};
        std::mutex mutex;
        std::map<std::string, std::optional<bool>> answers;
        XPCListenerEndpoint endpoint;
        std::vector<std::shared_ptr<XPCConnection>> backConnections;

      private:
        const XPCInterface protocol_;
        bool ended_ = false;
        std::vector<std::shared_ptr<XPCConnection>> accepted_;
    };

    const std::shared_ptr<Core> core_;

  public:
    Log& log;
    std::atomic<bool>& accepting;

  private:
    const std::shared_ptr<XPCListener> listener_;
};

}  // namespace qm::test
