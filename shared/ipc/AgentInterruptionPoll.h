#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "shared/ipc/AgentProcessFinder.h"

namespace qm {

// What a companion's link does once its connection to the agent is
// interrupted: it looks for the agent every period until one runs, and then
// hands that agent's pid to the link once. One poll runs at a time; an
// interruption while it runs joins it. The link's connect or stop ends it.
class AgentInterruptionPoll : public std::enable_shared_from_this<AgentInterruptionPoll> {
  public:
    using AgentRuns = std::function<void(pid_t)>;

    static std::shared_ptr<AgentInterruptionPoll> create(std::shared_ptr<const AgentProcessFinder> finder,
                                                         std::shared_ptr<Clock> clock, DispatchQueue queue,
                                                         std::chrono::nanoseconds period);
    ~AgentInterruptionPoll();
    AgentInterruptionPoll(const AgentInterruptionPoll&) = delete;
    AgentInterruptionPoll& operator=(const AgentInterruptionPoll&) = delete;

    // Starts the poll unless one runs; `agentRuns` is called, on the poll's
    // queue, with the first agent seen.
    void interrupted(AgentRuns agentRuns);
    // Ends the poll that runs, if any: it acts no more. Its timer is handed
    // back to be cancelled once the caller holds no lock that the link's
    // reaction to an agent takes, since cancelling waits for a look under way.
    [[nodiscard]] std::optional<DispatchSourceTimer> end();

  private:
    AgentInterruptionPoll(std::shared_ptr<const AgentProcessFinder> finder, std::shared_ptr<Clock> clock,
                          DispatchQueue queue, std::chrono::nanoseconds period);
    void look(std::uint64_t round);

    const std::shared_ptr<const AgentProcessFinder> finder_;
    const std::shared_ptr<Clock> clock_;
    const DispatchQueue queue_;
    const std::chrono::nanoseconds period_;

    std::mutex mutex_;
    // Moved on by end(): a poll acts only in the round it was started in.
    std::uint64_t round_ = 0;
    // Counts interruptions, so a look that began before the latest one does
    // not end the poll on what it saw: that agent may already be gone.
    std::uint64_t interruptions_ = 0;
    std::optional<DispatchSourceTimer> timer_;
    AgentRuns agentRuns_;
};

}  // namespace qm
