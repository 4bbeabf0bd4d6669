#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/network-control/NetworkConnectionProcessInfo.h"
#include "agent/network-control/NetworkControlManagerDelegate.h"
#include "agent/network-control/NetworkPinfoldingDecider.h"
#include "agent/network-control/ProcessPathCache.h"
#include "agent/reporting/NetworkEventsCacheManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network-extension/NEFilterFlow.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/ProcessWide.h"
#include "shared/foundation/ManagedAtomicValue.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {

// The work behind the content filter: decides each paused flow and resumes
// it through the completion the filter gave. An outbound flow is allowed
// unless network confinement, asked only while the pinfolding product is on,
// denies its process that connection; the product's own programs and flows
// whose process or remote side cannot be told are allowed. Inbound flows are
// always allowed.
//
// Every connection of the machine waits on this path, so nothing on it blocks
// but the confinement answer and it takes no lock but the user-name cache's.
class NetworkControlManager : public std::enable_shared_from_this<NetworkControlManager> {
  public:
    explicit NetworkControlManager(std::shared_ptr<Clock> clock = currentClock(),
                                   std::shared_ptr<QMUsernameCache> usernames = QMUsernameCache::current(),
                                   std::shared_ptr<ProcessInfoSource> processes = currentProcessInfoSource());
    NetworkControlManager(const NetworkControlManager&) = delete;
    NetworkControlManager& operator=(const NetworkControlManager&) = delete;

    // The process-wide manager, made on first use and kept for good.
    static std::shared_ptr<NetworkControlManager> shared();

    // Both return at once; the completion, called with true to allow the
    // flow, runs later, exactly once, on the outbound and the inbound flow
    // queue respectively. It is queued as the caller's own callable, not
    // wrapped in a std::function: every connection of the machine passes
    // here, and each such wrapper would be one more allocation per flow.
    template <class Completion>
    requires(std::is_invocable_v<std::decay_t<Completion>&, bool>) void handleOutboundFlow(
        std::shared_ptr<NEFilterSocketFlow> flow, Completion&& completion) {
        // The connection started now, not when a queue thread gets to it.
        const auto started = clock_->now();
        outboundFlowQueue_.async([self = shared_from_this(), flow = std::move(flow),
                                  completion = std::forward<Completion>(completion), started]() mutable {
            completion(self->decideOutboundFlowOrAllow(*flow, started));
        });
    }
    template <class Completion>
    requires(std::is_invocable_v<std::decay_t<Completion>&, bool>) void handleInboundFlow(
        std::shared_ptr<NEFilterSocketFlow>, Completion&& completion) {
        inboundFlowQueue_.async(
            [completion = std::forward<Completion>(completion)]() mutable { completion(true); });
    }

    // The process that opened the flow; none, with an error line, when its
    // token, user name or executable path cannot be read.
    std::optional<NetworkConnectionProcessInfo> getProcessInfo(const NEFilterFlow& flow) const;
    // One of the product's own executables, or anything inside its
    // application bundle.
    static bool isProductProcess(std::string_view path);

    // Network confinement. Until one is handed over, every question is
    // answered noPolicy. A monitor handed over is kept for good: flows in
    // flight may still be asking it.
    void setNetworkPinfoldingMonitor(std::shared_ptr<NetworkPinfoldingDecider> monitor);
    void setDelegate(std::weak_ptr<NetworkControlManagerDelegate> delegate);
    std::shared_ptr<NetworkControlManagerDelegate> delegate() const;

    NetworkEventsCacheManager& networkEventsCacheManager() { return networkEventsCacheManager_; }
    const DispatchQueue& inboundFlowQueue() const { return inboundFlowQueue_; }
    const DispatchQueue& outboundFlowQueue() const { return outboundFlowQueue_; }

    // The pinfolding product's switch for network flows.
    ManagedAtomicValue<bool> isNetworkPinfoldingEnabled{false};

  private:
    bool decideOutboundFlowOrAllow(const NEFilterSocketFlow& flow,
                                   std::chrono::system_clock::time_point started) const;
    bool decideOutboundFlow(const NEFilterSocketFlow& flow,
                            std::chrono::system_clock::time_point started) const;

    NetworkEventsCacheManager networkEventsCacheManager_;
    const std::shared_ptr<Clock> clock_;
    const DispatchQueue inboundFlowQueue_;
    const DispatchQueue outboundFlowQueue_;
    const std::shared_ptr<QMUsernameCache> usernames_;
    const std::shared_ptr<ProcessInfoSource> processes_;
    mutable ProcessPathCache processPaths_;

    std::atomic<NetworkPinfoldingDecider*> networkPinfoldingMonitor_;
    mutable std::mutex handOverMutex_;
    std::vector<std::shared_ptr<NetworkPinfoldingDecider>> monitorsHandedOver_;
    std::weak_ptr<NetworkControlManagerDelegate> delegate_;
};

// Test seam: installs a manager for the lifetime of the object.
class ScopedNetworkControlManager : public ProcessWide<NetworkControlManager>::Scoped {
  public:
    explicit ScopedNetworkControlManager(std::shared_ptr<NetworkControlManager> manager);
};

}  // namespace qm
