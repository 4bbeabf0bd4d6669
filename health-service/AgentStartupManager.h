#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/QMBackgroundTimer.h"

namespace qm::healthservice {

// Answers the agent's question at every start: may this start go on? It
// counts the starts of new agent processes that follow each other closely
// and refuses one once five have come without a quiet period of 300 seconds,
// so that a broken agent stops instead of restarting for ever. The state
// lives in memory only, for the life of the health service.
class AgentStartupManager : public QMBackgroundTimerDelegate,
                            public std::enable_shared_from_this<AgentStartupManager> {
  public:
    // The timer runs on `clock`, its runs on `timerQueue`; the quiet period
    // is measured on that clock too.
    static std::shared_ptr<AgentStartupManager> create(
        std::shared_ptr<Clock> clock = currentClock(),
        DispatchQueue timerQueue = DispatchQueue::global(QualityOfService::background));

    const double agentRestartSecondsDeadline = 300.0;
    const double agentRestartSecondsTolerance = 10.0;
    const std::int64_t maxAgentStartCount = 5;
    const std::int64_t agentStartCountToShowConcernLog = 3;

    // True when the agent process `agentPid` may start. Any thread.
    bool checkAgentStart(std::int32_t agentPid);
    void backgroundTimerFired() override;

    std::int64_t agentStartCount() const;
    std::int32_t lastKnownAgentPid() const;

  private:
    AgentStartupManager(std::shared_ptr<Clock> clock, DispatchQueue timerQueue);

    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<QMBackgroundTimer> backgroundTimer_;
    // One lock around the count, the pid and the timer's arming: the
    // handshake and the timer's run come from different queues.
    mutable std::mutex mutex_;
    std::int64_t agentStartCount_ = 0;
    std::int32_t lastKnownAgentPid_ = -1;
    // Whether the quiet period runs, and since when: a run of a timer that
    // was stopped or re-armed in the meantime is not the quiet period's end.
    bool timerPending_ = false;
    std::uint64_t armedAt_ = 0;
};

}  // namespace qm::healthservice
