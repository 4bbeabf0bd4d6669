/*
 * Ties the exported message object, the link and the start-up guard together and drives the link
 * from background tasks. create builds the three parts, makes the application the delegate of the
 * message and the link, then queues the first run. Later runs come from the link's callbacks: a
 * lost link waits and goes through startCommunication again, while a restarted agent leads
 * straight to offerUntilTaken. A queued task holds the application weakly and takes a strong hold
 * only while it runs.
 */
#include "health-service/Application.h"

#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "shared/base/Logger.h"

namespace qm::healthservice {

Application::Collaborators Application::Collaborators::system() {
    Collaborators collaborators;
    collaborators.clock = currentClock();
    collaborators.sleep = [](std::chrono::nanoseconds duration) {
        // Nobody signals this semaphore, so the wait ends at its deadline and serves as a sleep
        // that follows DispatchTime.
        DispatchSemaphore().wait(DispatchTime::now() + duration);
    };
    collaborators.makeCommunication = [](std::shared_ptr<HealthServiceReverseMessage> message) {
        return HealthServiceCommunication::create(std::move(message));
    };
    return collaborators;
}

Application::Application(std::shared_ptr<HealthServiceReverseMessage> message,
                         std::shared_ptr<AgentStartupManager> manager,
                         std::shared_ptr<HealthServiceCommunication> link,
                         std::function<void(std::chrono::nanoseconds)> sleep)
    : healthServiceMessage(std::move(message)),
      communication(std::move(link)),
      agentStartupManager(std::move(manager)),
      sleep_(std::move(sleep)) {}

std::shared_ptr<Application> Application::create(Collaborators collaborators) {
    auto message = std::make_shared<HealthServiceReverseMessage>();
    auto manager = AgentStartupManager::create(collaborators.clock);
    auto link = collaborators.makeCommunication(message);
    std::shared_ptr<Application> application(new Application(
        std::move(message), std::move(manager), std::move(link), std::move(collaborators.sleep)));
    // Both delegates are set before the first run is queued, so a loss during the first connect
    // already reaches the application.
    application->healthServiceMessage->setDelegate(application);
    application->communication->setDelegate(application);
    DispatchQueue::global(QualityOfService::background)
        .async([weak = std::weak_ptr<Application>(application)] {
            if (const auto self = weak.lock()) self->startCommunication();
        });
    return application;
}

void Application::startCommunication() {
    Logger::shared()->info("Application: Starting communication...");
    communication->connectToAgent();
    offerUntilTaken();
}

void Application::offerUntilTaken() {
    int waited = 0;
    bool offered = communication->sendReverseEndpoint();
    while (!offered && waited < retryWindowSeconds) {
        sleep_(std::chrono::seconds(retryIntervalSeconds));
        // Counts the planned waits, not the elapsed time: with 3 and 15 the loop sleeps at waited
        // 0, 3, 6, 9 and 12, which makes five repeats after the first offer.
        waited += retryIntervalSeconds;
        offered = communication->sendReverseEndpoint();
    }
}

bool Application::handshake(std::int32_t agentPid) {
    return agentStartupManager->checkAgentStart(agentPid);
}

void Application::healthServiceCommunicationFailed() {
    DispatchQueue::global(QualityOfService::background).async([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        Logger::shared()->error("Application: Communication with Quillmark Agent failed. Restarting in " +
                                std::to_string(restartDelaySeconds) + " seconds...");
        // Blocks this background task, not the link's callback that queued it; self keeps the
        // application alive through the wait and the run that follows.
        self->sleep_(std::chrono::seconds(restartDelaySeconds));
        self->startCommunication();
    });
}

void Application::agentRestarted() {
    DispatchQueue::global(QualityOfService::background).async([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->offerUntilTaken();
    });
}

}  // namespace qm::healthservice
