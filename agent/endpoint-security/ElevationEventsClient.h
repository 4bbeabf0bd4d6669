#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/endpoint-security/EventDeciders.h"
#include "agent/endpoint-security/QMESDeadlineGuard.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {

// Watches sudo with a client of its own that only ever receives
// notifications: from major version 14 the sudo notification itself, before
// that every exec narrowed down to "/usr/bin/sudo" by muting. A sudo run by a
// user who is neither root nor an administrator is handed to the elevation
// decider.
class ElevationEventsClient final : public QMEndpointSecurityClientDelegate,
                                    public std::enable_shared_from_this<ElevationEventsClient> {
  public:
    // The operating system's major version, asked at every start.
    using OSMajorVersion = std::function<int()>;
    static int defaultOSMajorVersion() { return 14; }

    // Throws QMESClientError when the facility's client cannot be made.
    static std::shared_ptr<ElevationEventsClient> create(
        std::shared_ptr<ElevationDecider> elevationControlManager,
        OSMajorVersion osMajorVersion = defaultOSMajorVersion,
        DispatchQueue guardQueue = QMESDeadlineGuard::answeringQueue(),
        std::shared_ptr<Clock> clock = currentClock(),
        std::shared_ptr<QMUsernameCache> usernames = QMUsernameCache::current());
    ~ElevationEventsClient() override;

    // Throws the client's error when subscribing fails.
    void start();
    void stop();
    bool isRunning() const { return isRunning_.load(); }

    bool isElevationModeEnabled() const { return isElevationModeEnabled_.load(); }
    void setElevationModeEnabled(bool enabled) { isElevationModeEnabled_.store(enabled); }

    QMEndpointSecurityClient& endpointSecurityClient() { return *endpointSecurityClient_; }

    void handleExecuteEvent(const QMESExecuteEventMessage<QMESNotifyEventType>& message);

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
    ElevationEventsClient(std::shared_ptr<ElevationDecider> elevationControlManager,
                          OSMajorVersion osMajorVersion, DispatchQueue guardQueue,
                          std::shared_ptr<Clock> clock, std::shared_ptr<QMUsernameCache> usernames);
    bool isAdminUser(const std::string& username) const;

    const DispatchQueue notifyEventQueue_;
    const std::unique_ptr<QMEndpointSecurityClient> endpointSecurityClient_;
    const std::shared_ptr<ElevationDecider> elevationControlManager_;
    const OSMajorVersion osMajorVersion_;
    const std::shared_ptr<QMUsernameCache> usernames_;
    std::atomic<bool> isRunning_{false};
    std::mutex isRunningLock_;
    std::atomic<bool> isElevationModeEnabled_{false};
};

}  // namespace qm
