#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/run/AgentRun.h"

namespace qm::test {

// What `make run` lays out beside the agent so that its companions run as on
// a machine: the sealed application bundle installed under the run's root by
// scripts/install-bundle, the agent's system extension recorded active at the
// version that bundle carries (as after an earlier activation, so that the
// application's activation request completes at once), the system's
// launchctl, and the application's launch job beside the UI agent's. With
// the launch runner up, the agent then starts the health service by loading
// its daemon job, and the runner starts the UI agent and the application for
// the console user. Needs root, as the UI agent's session does. Throws when
// the installation fails.
void installCompanions(AgentRun& run);

// One flow handed to the agent's running content filter through the flow
// feed (the agent started with QUILLMARK_NE_FEED on), once the main
// application saved the filter's configuration enabled and the agent started
// its filter: the final verdict, or why there is none.
struct JudgedFlow {
    std::optional<std::string> verdict;
    std::string failure;
};
JudgedFlow judgeFlow(AgentRun& run, const std::string& flow);

// The companions' programs still running from the run's root, one line each
// ("<pid> <executable>"); empty once everything the run started has ended.
std::vector<std::string> processesUnder(const std::filesystem::path& root);

}  // namespace qm::test
