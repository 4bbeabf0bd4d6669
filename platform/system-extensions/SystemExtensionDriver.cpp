/*
 * Collects submitted requests under a mutex and lets the caller play the system by hand. The
 * answering functions keep no state of their own: they forward to the request, which queues the
 * delegate's call.
 */
#include "platform/system-extensions/SystemExtensionDriver.h"

#include <utility>

namespace qm::sysext {

void Driver::submit(std::shared_ptr<OSSystemExtensionRequest> request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // Notifying after the lock is released spares a woken waiter from blocking on the mutex at
    // once.
    changed_.notify_all();
}

std::vector<std::shared_ptr<OSSystemExtensionRequest>> Driver::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::shared_ptr<OSSystemExtensionRequest> Driver::lastRequest() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? nullptr : requests_.back();
}

bool Driver::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting and after each wake-up, so requests already there
    // count and spurious wake-ups do not. On timeout the result is whether the count was reached
    // after all.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void Driver::needUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) {
    request->deliverNeedsUserApproval();
}

void Driver::complete(const std::shared_ptr<OSSystemExtensionRequest>& request,
                      OSSystemExtensionRequestResult result) {
    request->deliverResult(result);
}

void Driver::fail(const std::shared_ptr<OSSystemExtensionRequest>& request,
                  std::string localizedDescription) {
    request->deliverError({std::move(localizedDescription)});
}

std::shared_future<OSSystemExtensionReplacementAction> Driver::offerReplacement(
    const std::shared_ptr<OSSystemExtensionRequest>& request, OSSystemExtensionProperties existing,
    OSSystemExtensionProperties replacement) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto answer = std::make_shared<std::promise<OSSystemExtensionReplacementAction>>();
    std::shared_future<OSSystemExtensionReplacementAction> future = answer->get_future().share();
    request->deliverReplacement(
        std::move(existing), std::move(replacement),
        [answer](OSSystemExtensionReplacementAction action) { answer->set_value(action); });
    // Waiting on this from the request's own queue would deadlock if that queue is serial, as the
    // answer is given there.
    return future;
}

}  // namespace qm::sysext
