#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMApprovedFile.h"
#include "shared/server/QMCancellationToken.h"

namespace qm {
class Clock;
class QMNetworkRequest;
class QMTimeFormatter;
}  // namespace qm

namespace qm::uiagent {

class SessionStorage;

// One approved item the user asked for: the path and the kind of approval.
struct ApprovedNotification {
    std::string filePath;
    QMNotificationType type = QMNotificationType::unknown;

    bool operator==(const ApprovedNotification&) const = default;
};

// Thrown by a fetch that was cancelled between entries.
class ApprovedNotificationsCancelled : public std::exception {
  public:
    const char* what() const noexcept override { return "The approved-notifications fetch was cancelled"; }
};

// Fetches the server's tray queue for this computer, acknowledges every
// entry it processes and returns the unexpired ones. Posting, retrying and
// server failover are the caller's.
//
// The server never sends an acknowledged entry again, so entries that were
// acknowledged by a fetch that then failed or was cancelled are kept here
// and returned first, once, by the next fetch that succeeds; otherwise those
// approvals would never be shown and their do-not-show entries would stay.
class ApprovedNotificationsManager {
  public:
    explicit ApprovedNotificationsManager(std::shared_ptr<SessionStorage> storage,
                                          std::shared_ptr<QMNetworkRequest> qmNetworkRequest = nullptr,
                                          std::shared_ptr<QMTimeFormatter> timeFormatter = nullptr,
                                          std::shared_ptr<Clock> clock = nullptr);
    virtual ~ApprovedNotificationsManager();
    ApprovedNotificationsManager(const ApprovedNotificationsManager&) = delete;
    ApprovedNotificationsManager& operator=(const ApprovedNotificationsManager&) = delete;

    // Cancels the fetch in progress (its caller gets an empty list) and runs
    // a new one on the calling thread. A cancelled fetch, also one whose
    // server call was aborted, gives an empty list; other failures are
    // thrown unchanged.
    virtual std::vector<ApprovedNotification> getApprovedNotifications();

    // One fetch: throws ApprovedNotificationsCancelled when `cancel` fires
    // between entries, and the server calls' errors as they are.
    std::vector<ApprovedNotification> fetchApprovedNotifications(const QMCancellationToken& cancel);

    // Cancels the fetch in progress, if any.
    void cancel();

  private:
    std::shared_ptr<SessionStorage> storage_;
    std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    std::shared_ptr<QMTimeFormatter> timeFormatter_;
    std::shared_ptr<Clock> clock_;

    std::mutex mutex_;
    std::optional<QMCancellationToken> approvedNotificationsRequestTask_;
    // Acknowledged, unexpired entries that no caller has received yet.
    std::vector<ApprovedNotification> unreturned_;
};

// A wall-clock time as the platform describes a date: "2026-01-02 03:04:05 +0000".
std::string standardDateDescription(std::chrono::system_clock::time_point date);

}  // namespace qm::uiagent
