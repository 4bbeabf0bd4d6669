#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "health-service/AgentStartupManager.h"
#include "health-service/HealthServiceCommunication.h"
#include "health-service/HealthServiceReverseMessage.h"

namespace qm::healthservice {

// The health service's composition root: the exported handshake object, the
// link to the agent and the start-up guard. From its creation on it keeps
// offering its endpoint to the agent: six times 3 seconds apart per run, a
// new run 3 seconds after every loss of the link, without limit.
class Application : public HealthServiceReverseMessageDelegate,
                    public HealthServiceCommunicationDelegate,
                    public std::enable_shared_from_this<Application> {
  public:
    static constexpr int restartDelaySeconds = 3;
    static constexpr int retryIntervalSeconds = 3;
    static constexpr int retryWindowSeconds = 15;

    struct Collaborators {
        // The clock of the guard's quiet period.
        std::shared_ptr<Clock> clock;
        // The waits between offers and before a restart.
        std::function<void(std::chrono::nanoseconds)> sleep;
        std::function<std::shared_ptr<HealthServiceCommunication>(
            std::shared_ptr<HealthServiceReverseMessage>)>
            makeCommunication;

        // The process's clock, its sleeps and the link to the real agent.
        static Collaborators system();
    };

    // Starts the first run in a task of its own and returns at once.
    static std::shared_ptr<Application> create(Collaborators collaborators = Collaborators::system());

    // Connects and offers the endpoint until the agent takes it, at most six
    // times over 15 seconds. Blocks the calling task meanwhile.
    virtual void startCommunication();

    bool handshake(std::int32_t agentPid) override;
    void healthServiceCommunicationFailed() override;
    // Offers the endpoint again on the same connection. The new agent is
    // found by its process, which may not listen yet; a message to a service
    // nobody listens on fails here (it is not held for the service), so the
    // offer is repeated as at a start until the agent takes it.
    void agentRestarted() override;

    const std::shared_ptr<HealthServiceReverseMessage> healthServiceMessage;
    const std::shared_ptr<HealthServiceCommunication> communication;
    const std::shared_ptr<AgentStartupManager> agentStartupManager;

  private:
    // At most six offers, 3 seconds apart, until one is taken.
    void offerUntilTaken();

    Application(std::shared_ptr<HealthServiceReverseMessage> message,
                std::shared_ptr<AgentStartupManager> manager,
                std::shared_ptr<HealthServiceCommunication> link,
                std::function<void(std::chrono::nanoseconds)> sleep);

    const std::function<void(std::chrono::nanoseconds)> sleep_;
};

}  // namespace qm::healthservice
