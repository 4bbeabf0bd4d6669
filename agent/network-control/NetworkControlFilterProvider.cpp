/*
 * Turns the system's content filter callbacks into questions for the network control manager. A
 * start applies rules that send the machine's flows to handleNewFlow, where a socket flow of known
 * direction goes to the manager together with a callback while the system is told to pause it. The
 * manager's yes or no comes back through that callback and reaches the system as an allow or drop
 * verdict in resumeFlow. Start and stop do their work on the global dispatch queue and report
 * through completion handlers, while handleNewFlow answers on the calling thread.
 */
#include "agent/network-control/NetworkControlFilterProvider.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/Logger.h"

namespace qm {

namespace {

// Every local address, either family, with the given direction; the flows it
// matches come to handleNewFlow.
NEFilterRule everyFlow(const char* localAddress, NETrafficDirection direction) {
    // A prefix length of 0 compares no address bits, so the address only picks the family; that is
    // why each direction needs two rules.
    return NEFilterRule(NENetworkRule(std::nullopt, 0, NWHostEndpoint(localAddress, "0"), 0,
                                      NENetworkRuleProtocol::any, direction),
                        NEFilterAction::filterData);
}

NEFilterSettings filterSettings() {
    std::vector<NEFilterRule> rules = {everyFlow("0.0.0.0", NETrafficDirection::outbound),
                                       everyFlow("::", NETrafficDirection::outbound)};
    const std::vector<NEFilterRule> inbound = {everyFlow("0.0.0.0", NETrafficDirection::inbound),
                                               everyFlow("::", NETrafficDirection::inbound)};
    rules.insert(rules.end(), inbound.begin(), inbound.end());
    return NEFilterSettings(std::move(rules), NEFilterAction::allow);
}

// What the manager calls once it has decided a paused flow: resumes the flow
// through the provider, both held until then.
auto resumeWhenDecided(std::shared_ptr<NEFilterDataProvider> provider, std::shared_ptr<NEFilterFlow> flow) {
    return [provider = std::move(provider), flow = std::move(flow)](bool allow) {
        provider->resumeFlow(
            flow, allow ? NEFilterNewFlowVerdict::allowVerdict() : NEFilterNewFlowVerdict::dropVerdict());
    };
}

}  // namespace

NetworkControlFilterProvider::NetworkControlFilterProvider(std::shared_ptr<NetworkControlManager> manager)
    : manager_(std::move(manager)) {}

void NetworkControlFilterProvider::startFilterWithCompletionHandler(ErrorCompletion completionHandler) {
    // The block holds a shared reference, so the provider outlives the call until the block has
    // run; shared_from_this requires that a shared_ptr already owns it.
    DispatchQueue::global().async(
        [self = shared_from_this(), completionHandler = std::move(completionHandler)] {
            Logger::shared()->info("Network Extension Manager: Starting network filter...");
            self->applySettings(filterSettings(), [completionHandler](const std::optional<NSError>& error) {
                if (error)
                    Logger::shared()->error(
                        "Network Extension Manager: Failed to apply network filter settings: " +
                        error->localizedDescription);
                // Called after any error line is written, so whoever waits for the start finds the
                // log complete.
                completionHandler(std::nullopt);
            });
        });
}

void NetworkControlFilterProvider::stopFilterWithReason(NEProviderStopReason reason,
                                                        std::function<void()> completionHandler) {
    DispatchQueue::global().async([reason, completionHandler = std::move(completionHandler)] {
        Logger::shared()->info("Network Extension Manager: Stopping network filter with reason: " +
                               std::to_string(static_cast<int>(reason)));
        completionHandler();
    });
}

NEFilterNewFlowVerdict NetworkControlFilterProvider::handleNewFlow(
    const std::shared_ptr<NEFilterFlow>& flow) {
    // The cast also yields null for a null flow, which is then allowed like any flow that is not a
    // socket flow.
    auto socketFlow = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
    if (!socketFlow) {
        Logger::shared()->error(
            "Network Extension Manager: Network flow information cannot be fully extracted");
        return NEFilterNewFlowVerdict::allowVerdict();
    }
    // There is no default case: a raw direction outside the three, such as 3, falls past the
    // switch to the error line below.
    switch (socketFlow->direction()) {
        case NETrafficDirection::any:
        case NETrafficDirection::outbound:
            // Only socketFlow is moved from. The callback copies flow, a separate pointer to the
            // same object, so the order in which the arguments are evaluated does not matter.
            manager_->handleOutboundFlow(std::move(socketFlow), resumeWhenDecided(shared_from_this(), flow));
            return NEFilterNewFlowVerdict::pauseVerdict();
        case NETrafficDirection::inbound:
            manager_->handleInboundFlow(std::move(socketFlow), resumeWhenDecided(shared_from_this(), flow));
            return NEFilterNewFlowVerdict::pauseVerdict();
    }
    Logger::shared()->error("Network Extension Manager: Unknown connection direction");
    return NEFilterNewFlowVerdict::allowVerdict();
}

}  // namespace qm
