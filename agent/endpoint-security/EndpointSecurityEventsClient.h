#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/endpoint-security/ESExclusionRules.h"
#include "agent/endpoint-security/ElevationEventsClient.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "agent/endpoint-security/PinfoldingStorageEventsClient.h"
#include "agent/endpoint-security/QMESDeadlineGuard.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {

enum class EventsMonitorProduct : uint8_t { applicationControl, storageControl, pinfolding, elevation };

std::string_view name(EventsMonitorProduct product);

// Who decides, and what the clients consult first. The products fill these
// in as they are wired; a member left as built decides nothing.
struct ESEventDeciders {
    std::shared_ptr<ESExclusionRules> exclusions = std::make_shared<ESExclusionRules>();
    std::shared_ptr<ApplicationControlDecider> applicationControl =
        std::make_shared<ApplicationControlDecider>();
    std::shared_ptr<StorageControlDecider> storageControl = std::make_shared<StorageControlDecider>();
    std::shared_ptr<PinfoldingExecuteDecider> pinfoldingExecute =
        std::make_shared<PinfoldingExecuteDecider>();
    std::shared_ptr<PinfoldingStorageDecider> pinfoldingStorage =
        std::make_shared<PinfoldingStorageDecider>();
    std::shared_ptr<InstallEventHandler> install = std::make_shared<InstallEventHandler>();
    std::shared_ptr<ElevationDecider> elevation = std::make_shared<ElevationDecider>();
    std::shared_ptr<EventsCachesClearing> eventsCaches = std::make_shared<EventsCachesClearing>();
};

// The agent's main event client: one subscription for everything the
// products judge, every message moved at once from the delivery thread onto
// a work queue and routed there: trust, exclusions, then the deciders, with
// exactly one answer per authorization. It also owns the pinfolding file
// client and the sudo watch, and starts and stops them with itself.
class EndpointSecurityEventsClient final : public QMEndpointSecurityClientDelegate {
  public:
    // Throws QMESClientError when one of the three facility clients cannot
    // be made. `workLanes` (a lane per user, made here when none is given)
    // is the pinfolding file client's too: a user's reads for both count on
    // his one lane.
    static std::shared_ptr<EndpointSecurityEventsClient> create(
        ESEventDeciders deciders,
        ElevationEventsClient::OSMajorVersion osMajorVersion = ElevationEventsClient::defaultOSMajorVersion,
        DispatchQueue guardQueue = QMESDeadlineGuard::answeringQueue(),
        std::shared_ptr<Clock> clock = currentClock(),
        std::shared_ptr<QMUsernameCache> usernames = QMUsernameCache::current(),
        std::shared_ptr<QMUserWorkLanes> workLanes = nullptr);
    ~EndpointSecurityEventsClient() override;

    static const std::vector<QMESAuthEventType>& subscribedAuthEvents();
    static const std::vector<QMESNotifyEventType>& subscribedNotifyEvents();
    static constexpr std::string_view loginWindowPath =
        "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";

    // Throws the error of the first client that fails to subscribe.
    void start();
    void stop();
    bool isRunning() const { return isRunning_.load(); }

    // Throws only for elevation, when the sudo watch cannot start.
    void setProduct(EventsMonitorProduct product, bool enabled);
    void setAuditOnlyMode(bool enabled, EventsMonitorProduct product);
    void clearCache(const std::vector<EventsMonitorProduct>& products);
    void clearAllCache(bool keepEventsCache);

    QMEndpointSecurityClient& endpointSecurityClient() { return *endpointSecurityClient_; }
    ElevationEventsClient& elevationEventsClient() { return *elevationEventsClient_; }
    PinfoldingStorageEventsClient& pinfoldingStorageEventsClient() { return *pinfoldingStorageEventsClient_; }

    void handleNotifyExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> message) override;
    void handleNotifyFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>> message) override;
    void handleAuthExecuteMessage(
        std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> message) override;
    void handleAuthFilesystemMessage(
        std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>> message) override;
    void handleError(const std::string& text) override;

    // The routing of one message, on a work queue.
    void routeMessage(const std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>>& message);
    template <class EventType>
    void routeMessage(const std::shared_ptr<QMESFilesystemEventMessage<EventType>>& message);

    std::optional<QMESAuthResult> pinfoldingExecuteResult(
        const QMESExecuteEventMessage<QMESAuthEventType>& message);
    std::optional<QMESAuthResult> applicationControlResult(
        const QMESExecuteEventMessage<QMESAuthEventType>& message);
    template <class EventType>
    std::optional<QMESAuthResult> storageControlResult(const QMESFilesystemEventMessage<EventType>& message);
    template <class EventType>
    void forwardToInstallMonitor(const std::shared_ptr<QMESFilesystemEventMessage<EventType>>& message,
                                 const std::string& username);

  private:
    using AuthFilesystemMessage = std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>;

    // The same, with the verdict given through `answer` when the decider
    // gives it (see ESDecisionAnswer).
    std::optional<QMESAuthResult> pinfoldingExecuteResult(
        const QMESExecuteEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer);
    // The same, with the message as its process class when it is one (the
    // routing has cast it already: a cast looks through the class tree).
    // The verdict may be given through `answer` (see ESDecisionAnswer).
    std::optional<QMESAuthResult> applicationControlResult(
        const QMESExecuteEventMessage<QMESAuthEventType>& message,
        const QMESExecuteProcessEventMessage<QMESAuthEventType>* processMessage, ESDecisionAnswer* answer);

    EndpointSecurityEventsClient(ESEventDeciders deciders,
                                 ElevationEventsClient::OSMajorVersion osMajorVersion,
                                 DispatchQueue guardQueue, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<QMUsernameCache> usernames,
                                 std::shared_ptr<QMUserWorkLanes> workLanes);

    // Steps shared by both families: a trusted launching process (or a
    // trusted new image of an exec) is allowed with caching and muted.
    bool answerTrusted(QMESEventMessageCore& message, const QMESProcess* newImage, std::string_view kind);
    void answer(QMESEventMessageCore& message, const QMESAuthResult& result, std::string_view kind);
    std::string username(const QMESProcess& process) const;

    // The priority lane: login-window file messages wait here, and every
    // AUTH work item takes them before its own message.
    void runPriorityWork();
    static bool isRootsDecision(const QMESEventMessageCore& message);

    // Locked by each work item to keep this client while it runs. Locked
    // where it lies: a copy, as weak_from_this() makes, would also count the
    // weak references up and down for every message.
    std::weak_ptr<EndpointSecurityEventsClient> self_;
    const ESEventDeciders deciders_;
    const DispatchQueue authEventQueue_;
    const DispatchQueue notifyEventQueue_;
    const DispatchQueue installEventQueue_;
    const std::shared_ptr<QMUsernameCache> usernames_;
    const QMTimeFormatter timeFormatter_;
    // Each user's heavy work in the decisions of executions, on a lane of his own.
    const std::shared_ptr<QMUserWorkLanes> workLanes_;
    std::atomic<bool> isRunning_{false};
    std::mutex startStopLock_;
    std::unique_ptr<QMEndpointSecurityClient> endpointSecurityClient_;
    std::shared_ptr<PinfoldingStorageEventsClient> pinfoldingStorageEventsClient_;
    std::shared_ptr<ElevationEventsClient> elevationEventsClient_;

    std::mutex priorityLock_;
    std::deque<AuthFilesystemMessage> priorityMessages_;
    std::atomic<size_t> priorityPending_{0};
};

}  // namespace qm
