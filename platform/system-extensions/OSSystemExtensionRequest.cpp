/*
 * Creates requests and carries the system's answers to their delegate. Each deliver method only
 * queues a block, which keeps the request alive and looks the delegate up when it runs, so a
 * delegate set or destroyed in the meantime counts. The delegate is the one field that changes
 * after construction, hence the mutex.
 */
#include "platform/system-extensions/OSSystemExtensionRequest.h"

#include <utility>

namespace qm {

OSSystemExtensionRequest::OSSystemExtensionRequest(Kind kind, std::string identifier, DispatchQueue queue)
    : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequestForExtension(
    std::string identifier, DispatchQueue queue) {
    // Requests must be owned by a shared_ptr, because the deliver methods call shared_from_this,
    // which throws otherwise.
    return std::make_shared<OSSystemExtensionRequest>(Kind::activation, std::move(identifier),
                                                      std::move(queue));
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequestForExtension(
    std::string identifier, DispatchQueue queue) {
    return std::make_shared<OSSystemExtensionRequest>(Kind::deactivation, std::move(identifier),
                                                      std::move(queue));
}

void OSSystemExtensionRequest::setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<OSSystemExtensionRequestDelegate> OSSystemExtensionRequest::delegate() const {
    std::lock_guard lock(mutex_);
    // The strong reference returned keeps the delegate alive for the length of a call; it is null
    // once the delegate is gone.
    return delegate_.lock();
}

void OSSystemExtensionRequest::deliverNeedsUserApproval() {
    queue_.async([self = shared_from_this()] {
        // The mutex is already released when the delegate is called, so the delegate may call
        // setDelegate from inside.
        if (const auto delegate = self->delegate()) delegate->requestNeedsUserApproval(self);
    });
}

void OSSystemExtensionRequest::deliverResult(OSSystemExtensionRequestResult result) {
    queue_.async([self = shared_from_this(), result] {
        if (const auto delegate = self->delegate()) delegate->requestDidFinishWithResult(self, result);
    });
}

void OSSystemExtensionRequest::deliverError(NSError error) {
    queue_.async([self = shared_from_this(), error = std::move(error)] {
        if (const auto delegate = self->delegate()) delegate->requestDidFailWithError(self, error);
    });
}

void OSSystemExtensionRequest::deliverReplacement(
    OSSystemExtensionProperties existing, OSSystemExtensionProperties replacement,
    std::function<void(OSSystemExtensionReplacementAction)> answered) {
    queue_.async([self = shared_from_this(), existing = std::move(existing),
                  replacement = std::move(replacement), answered = std::move(answered)] {
        // Starting from cancel means answered runs even without a delegate, so whoever waits for
        // the decision is not left hanging.
        auto action = OSSystemExtensionReplacementAction::cancel;
        if (const auto delegate = self->delegate())
            action = delegate->actionForReplacingExtension(self, existing, replacement);
        answered(action);
    });
}

}  // namespace qm
