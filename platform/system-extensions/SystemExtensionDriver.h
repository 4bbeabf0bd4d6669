#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system-extensions/OSSystemExtensionManager.h"

namespace qm::sysext {

// The driver face of the stand-in: keeps every submitted request and lets a
// test or the demo play the system, each call reaching the delegate on the
// request's own queue.
class Driver final : public Backend {
  public:
    void submit(std::shared_ptr<OSSystemExtensionRequest> request) override;

    std::vector<std::shared_ptr<OSSystemExtensionRequest>> requests() const;
    // The last request submitted; none before the first.
    std::shared_ptr<OSSystemExtensionRequest> lastRequest() const;
    // Bounded in real time.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    static void needUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request);
    static void complete(const std::shared_ptr<OSSystemExtensionRequest>& request,
                         OSSystemExtensionRequestResult result = OSSystemExtensionRequestResult::completed);
    static void fail(const std::shared_ptr<OSSystemExtensionRequest>& request,
                     std::string localizedDescription);
    // Offers the replacement of `existing` by `replacement`; the future holds
    // the delegate's answer once it gave one.
    static std::shared_future<OSSystemExtensionReplacementAction> offerReplacement(
        const std::shared_ptr<OSSystemExtensionRequest>& request, OSSystemExtensionProperties existing,
        OSSystemExtensionProperties replacement);

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<OSSystemExtensionRequest>> requests_;
};

}  // namespace qm::sysext
