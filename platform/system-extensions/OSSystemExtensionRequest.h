#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/NSError.h"

namespace qm {

// The system's answers to a request, with the facility's raw values.
enum class OSSystemExtensionReplacementAction : int { cancel = 0, replace = 1 };
enum class OSSystemExtensionRequestResult : int { completed = 0, willCompleteAfterReboot = 1 };

// What the system tells of one extension: the active one and the one an
// application carries.
struct OSSystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    std::string executablePath;
    bool operator==(const OSSystemExtensionProperties&) const = default;
};

class OSSystemExtensionRequest;

// The four calls a request makes to its delegate, all on the request's queue.
class OSSystemExtensionRequestDelegate {
  public:
    virtual ~OSSystemExtensionRequestDelegate() = default;
    virtual OSSystemExtensionReplacementAction actionForReplacingExtension(
        const std::shared_ptr<OSSystemExtensionRequest>& request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>& request) = 0;
    virtual void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                            OSSystemExtensionRequestResult result) = 0;
    virtual void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                         const NSError& error) = 0;
};

// An activation or a deactivation of one extension, identified by its bundle
// identifier. The delegate is held weakly; a call finds none and is dropped.
class OSSystemExtensionRequest : public std::enable_shared_from_this<OSSystemExtensionRequest> {
  public:
    enum class Kind { activation, deactivation };

    static std::shared_ptr<OSSystemExtensionRequest> activationRequestForExtension(std::string identifier,
                                                                                   DispatchQueue queue);
    static std::shared_ptr<OSSystemExtensionRequest> deactivationRequestForExtension(std::string identifier,
                                                                                     DispatchQueue queue);

    const std::string& identifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    const DispatchQueue& queue() const { return queue_; }

    void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate);
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const;

    // For backends: each runs the delegate's call on the request's queue.
    void deliverNeedsUserApproval();
    void deliverResult(OSSystemExtensionRequestResult result);
    void deliverError(NSError error);
    // The delegate's answer goes to `answered` (on the request's queue);
    // without a delegate the answer is cancel.
    void deliverReplacement(OSSystemExtensionProperties existing, OSSystemExtensionProperties replacement,
                            std::function<void(OSSystemExtensionReplacementAction)> answered);

    OSSystemExtensionRequest(Kind kind, std::string identifier, DispatchQueue queue);

  private:
    const Kind kind_;
    const std::string identifier_;
    const DispatchQueue queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

}  // namespace qm
