#include "health-service/AgentStartupManager.h"

#include "platform/dispatch/DispatchTime.h"
#include "shared/base/Logger.h"

namespace qm::healthservice {

std::shared_ptr<AgentStartupManager> AgentStartupManager::create(std::shared_ptr<Clock> clock,
                                                                 DispatchQueue timerQueue) {
    std::shared_ptr<AgentStartupManager> manager(
        new AgentStartupManager(std::move(clock), std::move(timerQueue)));
    manager->backgroundTimer_->setDelegate(manager);
    return manager;
}

AgentStartupManager::AgentStartupManager(std::shared_ptr<Clock> clock, DispatchQueue timerQueue)
    : clock_(clock),
      backgroundTimer_(std::make_shared<QMBackgroundTimer>(std::move(clock), std::move(timerQueue))) {}

bool AgentStartupManager::checkAgentStart(std::int32_t agentPid) {
    const auto logger = Logger::shared();
    enum class Timer { untouched, stopped, rearmed } timer = Timer::untouched;
    bool allowed = true;
    {
        std::lock_guard lock(mutex_);
        if (agentPid == lastKnownAgentPid_) {
            logger->info("Agent Health Manager: Quillmark Agent reconnection detected.");
        } else if (agentStartCount_ == maxAgentStartCount) {
            logger->warning(
                "Agent Health Manager: Quillmark Agent keeps restarting. Stopping Agent to prevent system "
                "from being in unstable state. Reach to your Tandrel for support.");
            timerPending_ = false;
            agentStartCount_ = 1;
            lastKnownAgentPid_ = -1;
            timer = Timer::stopped;
            allowed = false;
        } else {
            lastKnownAgentPid_ = agentPid;
            ++agentStartCount_;
            if (agentStartCount_ >= agentStartCountToShowConcernLog)
                logger->warning(
                    "Agent Health Manager: Quillmark Agent keeps restarting. Will try to repair.");
            else
                logger->info(
                    "Agent Health Manager: It appears Quillmark Agent just started. No critical problems "
                    "detected.");
            timerPending_ = true;
            armedAt_ = clock_->uptimeNanoseconds();
            timer = Timer::rearmed;
        }
    }
    // Outside the lock: stopping waits for a run in progress, which needs
    // the lock. Whichever arming comes last starts after the last recorded
    // one, and a run that no longer matches the record changes nothing.
    if (timer != Timer::untouched) backgroundTimer_->stop();
    if (timer == Timer::rearmed)
        backgroundTimer_->start(agentRestartSecondsDeadline, agentRestartSecondsTolerance, false);
    return allowed;
}

void AgentStartupManager::backgroundTimerFired() {
    std::lock_guard lock(mutex_);
    // A run that began before a stop or a new arming waited for this lock:
    // the quiet period it measured is no longer the one in force.
    const auto quietEnds =
        DispatchTime{armedAt_} + dispatchSeconds(agentRestartSecondsDeadline - agentRestartSecondsTolerance);
    if (!timerPending_ || DispatchTime::now(*clock_) < quietEnds) return;
    timerPending_ = false;
    agentStartCount_ = 1;
}

std::int64_t AgentStartupManager::agentStartCount() const {
    std::lock_guard lock(mutex_);
    return agentStartCount_;
}

std::int32_t AgentStartupManager::lastKnownAgentPid() const {
    std::lock_guard lock(mutex_);
    return lastKnownAgentPid_;
}

}  // namespace qm::healthservice
