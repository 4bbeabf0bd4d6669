#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/endpoint-security/ESExclusionRules.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "agent/endpoint-security/QMESDeadlineGuard.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {

// The file side of pinfolding, on a client of its own: each file access is
// turned into an action on its source (and, as a write, on its destination)
// and put to the pinfolding storage decider. Trusted, excluded and product
// processes are allowed and muted whole; an access nobody decides is allowed
// and its kind muted for that process.
class PinfoldingStorageEventsClient final
    : public QMEndpointSecurityClientDelegate,
      public std::enable_shared_from_this<PinfoldingStorageEventsClient> {
  public:
    // Throws QMESClientError when the facility's client cannot be made.
    // `workLanes`: the lanes the execution client's decisions read on, so
    // that a user has one share of reads, not one per client; lanes of its
    // own when none is given.
    static std::shared_ptr<PinfoldingStorageEventsClient> create(
        std::shared_ptr<PinfoldingStorageDecider> pinfoldingStorageEventMonitor,
        std::shared_ptr<ESExclusionRules> exclusions,
        DispatchQueue guardQueue = QMESDeadlineGuard::answeringQueue(),
        std::shared_ptr<Clock> clock = currentClock(),
        std::shared_ptr<QMUsernameCache> usernames = QMUsernameCache::current(),
        std::shared_ptr<QMUserWorkLanes> workLanes = nullptr);
    ~PinfoldingStorageEventsClient() override;

    static const std::vector<QMESAuthEventType>& subscribedAuthEvents();
    static const std::vector<QMESNotifyEventType>& subscribedNotifyEvents();
    static constexpr QMESAuthResult defaultAuthResult = {true, QMESAccessType::allow};

    // Throws the client's error when subscribing fails.
    void start();
    void stop();
    void setEnabled(bool enabled);
    // Read by the main client without taking this client's lock.
    bool isRunningFlag() const { return isRunningFlag_.load(); }

    QMEndpointSecurityClient& endpointSecurityClient() { return *endpointSecurityClient_; }

    template <class EventType>
    void handleFilesystemMessage(QMESFilesystemEventMessage<EventType>& message);
    template <class EventType>
    std::optional<QMESAuthResult> decide(QMESFilesystemEventMessage<EventType>& message);

    void handleNotifyExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> message) override;
    void handleNotifyFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>> message) override;
    void handleAuthExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> message) override;
    void handleAuthFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>> message) override;
    void handleError(const std::string& text) override;

  private:
    PinfoldingStorageEventsClient(std::shared_ptr<PinfoldingStorageDecider> monitor,
                                  std::shared_ptr<ESExclusionRules> exclusions, DispatchQueue guardQueue,
                                  std::shared_ptr<Clock> clock, std::shared_ptr<QMUsernameCache> usernames,
                                  std::shared_ptr<QMUserWorkLanes> workLanes);
    void recordFcntlEvent(QMESFilesystemEventMessage<QMESNotifyEventType>& message);
    std::optional<QMESAuthResult> decideAccess(QMESFilesystemEventMessage<QMESAuthEventType>& message);

    const DispatchQueue authEventQueue_;
    const DispatchQueue notifyEventQueue_;
    const std::unique_ptr<QMEndpointSecurityClient> endpointSecurityClient_;
    const std::shared_ptr<PinfoldingStorageDecider> monitor_;
    const std::shared_ptr<ESExclusionRules> exclusions_;
    const std::shared_ptr<QMUsernameCache> usernames_;
    const QMTimeFormatter timeFormatter_;
    // The heavy reads of this client's decisions (the accessing program's
    // digests), on the lane of the user whose access it is.
    const std::shared_ptr<QMUserWorkLanes> workLanes_;
    std::atomic<bool> isRunningFlag_{false};
    std::mutex isRunningFlagLock_;
};

}  // namespace qm
