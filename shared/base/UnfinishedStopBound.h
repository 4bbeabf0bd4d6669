#pragma once

#include <chrono>

namespace qm {

// How long a stop that keeps the agent's process (an uninstall's, the first
// form of an update) may leave the device unenforced before the agent takes
// it for a flow that broke off and enforces again by itself.
inline constexpr std::chrono::seconds kUnfinishedStopBound{90};

// How long the uninstaller waits for the agent to end: past the agent's
// bound by a margin, so that an agent ended while its stop still held is
// always waited for, and one still there after the wait has gone back to
// enforcing. An uninstall then ends with the product removed or with the
// agent enforcing, never with neither.
inline constexpr std::chrono::seconds kUninstallerAgentWait = kUnfinishedStopBound + std::chrono::seconds(15);

}  // namespace qm
