#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/run/AgentRun.h"

namespace qm::test {

// What `make run` (qm-run) is asked to do.
struct RoadOptions {
    bool keepRoot = false;
    // Leaves the agent and the server up after the feed, until a stop signal.
    bool keepRunning = false;
    // The files the feed asks about; none: the samples.
    std::vector<std::string> files;
    // Readable on a stop signal; -1: none.
    int interruptFd = -1;
    // The registration key seeded for the agent.
    std::string authKey = AgentRun::kAuthKey;
    // How long the agent has to get its application policies.
    std::chrono::milliseconds readyBound = std::chrono::seconds(120);
    // The feed writes to the terminal; otherwise its lines go to `output`.
    bool feedToTerminal = true;
};

// The command that runs the main road with the companions, which a standard
// user's run names.
inline constexpr const char* kRootRunCommand = "sudo make run";

// The options of a command line; none (with the reason and usage on
// `error`) when it cannot be read.
std::optional<RoadOptions> parseRoadArguments(int argc, const char* const* argv, std::ostream& error);

// Runs the main road and returns the exit status: 0 when every request was
// answered, 1 on a failure (its cause and the last errors of the agent's log
// on `error`, the root kept and named), 130 when interrupted, or the feed's.
int runRoad(const RoadOptions& options, std::ostream& output, std::ostream& error);

// A line of the agent's log after which it will never get its policies: the
// server refused its registration.
bool isUnrecoverableLogLine(const std::string& line);

}  // namespace qm::test
