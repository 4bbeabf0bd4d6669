#pragma once

#include <sys/types.h>

#include <optional>

namespace qm {

// Finds the agent among the running processes, recognised as
// every companion recognises the agent at the other end of its link.
class AgentProcessFinder {
  public:
    virtual ~AgentProcessFinder() = default;
    // The last running agent the process table lists; none when no agent runs.
    virtual std::optional<pid_t> runningAgentPid() const = 0;
};

// From the process table (the process-wide process-information source).
class SystemAgentProcessFinder final : public AgentProcessFinder {
  public:
    std::optional<pid_t> runningAgentPid() const override;
};

}  // namespace qm
