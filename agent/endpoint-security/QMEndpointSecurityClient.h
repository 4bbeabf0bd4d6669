#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/endpoint-security/QMESDeadlineGuard.h"
#include "agent/endpoint-security/QMESEventMessages.h"
#include "agent/endpoint-security/QMESEventTypes.h"
#include "agent/endpoint-security/QMESProcess.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/root/Error.h"
#include "shared/foundation/ManagedAtomicValue.h"

namespace qm {

class QMESClientError : public Error {
  public:
    enum class Case {
        initError,
        startError,
        invalidArgumentError,
        internalError,
        fullDiskAccessError,
        notPrivilegedError,
        entitlementError,
        tooManyClientsError,
    };

    explicit QMESClientError(Case kind);

    // The error for a result of es_new_client other than success.
    static QMESClientError fromNewClientResult(es_new_client_result_t result);

    Case kind() const { return kind_; }
    std::string description() const { return what(); }
    std::string errorDescription() const { return what(); }
    bool operator==(const QMESClientError& other) const { return kind_ == other.kind_; }

  private:
    Case kind_;
};

// The owner of a client receives every message through these; a delegate
// that receives an AUTH message owns the duty to answer it (the deadline
// guard answers for it if it does not). Calls arrive on the facility's
// delivery thread and should hand the work on at once.
class QMEndpointSecurityClientDelegate {
  public:
    virtual ~QMEndpointSecurityClientDelegate() = default;
    virtual void handleNotifyExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> message) = 0;
    virtual void handleNotifyFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>> message) = 0;
    virtual void handleAuthExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> message) = 0;
    virtual void handleAuthFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>> message) = 0;
    virtual void handleError(const std::string& text) = 0;
};

// One Endpoint Security client: subscription, muting, the result cache, and
// the typed messages it hands to its delegate. Muting and cache operations do
// nothing while it is stopped. Where no delegate or no message class exists
// it answers an AUTH message itself (allow, uncached), so none is left
// waiting.
class QMEndpointSecurityClient {
  public:
    // Creates the facility's client; throws QMESClientError when that fails.
    // The deadline guards of AUTH messages answer on `guardQueue` and read
    // their deadlines on `clock`.
    explicit QMEndpointSecurityClient(DispatchQueue guardQueue = QMESDeadlineGuard::answeringQueue(),
                                      std::shared_ptr<Clock> clock = currentClock());
    // Stops, then deletes the facility's client: no message arrives after.
    ~QMEndpointSecurityClient();
    QMEndpointSecurityClient(const QMEndpointSecurityClient&) = delete;
    QMEndpointSecurityClient& operator=(const QMEndpointSecurityClient&) = delete;

    std::weak_ptr<QMEndpointSecurityClientDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QMEndpointSecurityClientDelegate> delegate);
    // For a delegate that owns this client, in place of `setDelegate`: it is
    // called through a plain pointer, with no reference counted for each
    // message on the delivery thread. The owner must end this client, which
    // waits out a delivery in progress, before anything it handles messages
    // with is gone, and must expect calls while its last reference is being
    // dropped on another thread.
    void setOwner(QMEndpointSecurityClientDelegate* owner);

    bool isRunning() const { return isRunning_.wrappedValue(); }

    // Subscribes the NOTIFY kinds, then the AUTH kinds, in the order given, in
    // one call; does nothing when already running. Throws initError without a
    // client and startError when subscribing fails.
    void start(const std::vector<QMESNotifyEventType>& notifyEvents,
               const std::vector<QMESAuthEventType>& authEvents);
    void stop();
    void clearCache();
    void resetAll();
    void resetExcludedProcessPaths();
    void resetExcludedProcessEvents();
    void resetAllTargetPaths();
    void mute(const QMESProcess& process);
    void mute(const QMESProcess& process, const std::vector<QMESEventType>& events);
    void invertMuting(QMESMutEnversionType type);
    bool isMutingInverted(QMESMutEnversionType type);
    void mute(const std::string& path, QMESMutePathType type);

    void handleNotifyMessage(const es_message_t* message);
    void handleAuthMessage(const es_message_t* message);

  private:
    void handleMessage(const es_message_t* message);
    bool canCall() const { return isRunning_.wrappedValue() && esClient_ != nullptr; }
    // The owner, or the delegate held for the length of one message.
    struct DelegateInUse {
        std::shared_ptr<QMEndpointSecurityClientDelegate> held;
        QMEndpointSecurityClientDelegate* delegate = nullptr;
        QMEndpointSecurityClientDelegate* operator->() const { return delegate; }
        explicit operator bool() const { return delegate != nullptr; }
    };
    DelegateInUse loadDelegate() const;

    const std::shared_ptr<QMESDeadlineGuard> deadlineGuard_;
    es_client_t* esClient_ = nullptr;
    ManagedAtomicValue<bool> isRunning_{false};
    std::mutex isRunningLock_;
    // Read for every message on the delivery thread, set rarely.
    std::atomic<std::weak_ptr<QMEndpointSecurityClientDelegate>> delegate_;
    std::atomic<QMEndpointSecurityClientDelegate*> owner_{nullptr};
};

}  // namespace qm

template <>
struct std::hash<qm::QMESClientError> {
    size_t operator()(const qm::QMESClientError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
