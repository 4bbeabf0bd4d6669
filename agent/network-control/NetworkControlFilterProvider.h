#pragma once

#include <memory>

#include "agent/network-control/NetworkControlManager.h"
#include "platform/network-extension/NEFilterDataProvider.h"

namespace qm {

// The agent's content filter. It routes every TCP/IP flow of the machine, in
// both directions, to itself; answers each new flow at once; and hands the
// socket flows that need a decision to the network control manager, which
// resumes them later. It never drops a flow itself and keeps no state.
class NetworkControlFilterProvider final : public NEFilterDataProvider {
  public:
    explicit NetworkControlFilterProvider(
        std::shared_ptr<NetworkControlManager> manager = NetworkControlManager::shared());

    // Both run as tasks nobody waits for; a failed settings apply is logged
    // and does not fail the start.
    void startFilterWithCompletionHandler(ErrorCompletion completionHandler) override;
    void stopFilterWithReason(NEProviderStopReason reason, std::function<void()> completionHandler) override;
    // Pauses socket flows of direction any, outbound and inbound; allows the
    // rest with an error line.
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override;

  private:
    const std::shared_ptr<NetworkControlManager> manager_;
};

}  // namespace qm
