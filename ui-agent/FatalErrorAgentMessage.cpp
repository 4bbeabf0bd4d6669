/*
 * Queues a critical alert built from static strings, so the block captures nothing.
 */
#include "ui-agent/FatalErrorAgentMessage.h"

#include "shared/ui/AlertDialogs.h"

namespace qm::uiagent {

void FatalErrorAgentMessage::show(const DispatchQueue& mainQueue) {
    mainQueue.async([] { AlertDialogs::show(title, text, AlertStyle::critical); });
}

}  // namespace qm::uiagent
