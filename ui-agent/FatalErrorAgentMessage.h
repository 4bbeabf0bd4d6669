#pragma once

#include "platform/dispatch/DispatchQueue.h"

namespace qm::uiagent {

// The alert the UI agent shows when the health service stopped the agent.
struct FatalErrorAgentMessage {
    static constexpr const char* title = "Quillmark Agent Fatal Error Occurred";
    static constexpr const char* text =
        "Health Service detected that Quillmark Agent cannot function properly. It is stopped from running "
        "for your system stability. Please contact your local administrator or Tandrel for further "
        "assistance.";

    // Queues the critical alert on `mainQueue` and returns at once: the
    // agent's message is answered before the user dismisses it.
    static void show(const DispatchQueue& mainQueue = DispatchQueue::main());
};

}  // namespace qm::uiagent
