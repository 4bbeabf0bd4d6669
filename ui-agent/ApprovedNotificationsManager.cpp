/*
 * Reads the approvals queued for this computer, acknowledges them one by one and hands back those
 * that have not expired. The public call swaps in a fresh cancellation token and then fetches on
 * the caller's thread with the lock released, so another thread can cancel it. The mutex guards
 * the current token and the list of acknowledged items that were not delivered. That list grows
 * when a fetch ends early, and the next fetch to reach its end empties it.
 */
#include "ui-agent/ApprovedNotificationsManager.h"

#include <ctime>
#include <utility>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/server/QMHttpTransport.h"
#include "shared/server/QMNetworkRequest.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {

namespace {

bool isCancellation(const QMTransportError& error) {
    return error.kind() == QMTransportError::Kind::cancelled;
}

}  // namespace

// The offset can be literal text because gmtime_r fills the parts in UTC. With a four-digit year
// the text has 25 characters, so 40 bytes leave room.
std::string standardDateDescription(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

ApprovedNotificationsManager::ApprovedNotificationsManager(std::shared_ptr<SessionStorage> storage,
                                                           std::shared_ptr<QMNetworkRequest> qmNetworkRequest,
                                                           std::shared_ptr<QMTimeFormatter> timeFormatter,
                                                           std::shared_ptr<Clock> clock)
    : storage_(std::move(storage)),
      qmNetworkRequest_(qmNetworkRequest ? std::move(qmNetworkRequest)
                                         : std::make_shared<QMNetworkRequest>()),
      timeFormatter_(timeFormatter ? std::move(timeFormatter) : std::make_shared<QMTimeFormatter>()),
      clock_(clock ? std::move(clock) : currentClock()) {}

ApprovedNotificationsManager::~ApprovedNotificationsManager() {
    cancel();
}

void ApprovedNotificationsManager::cancel() {
    std::lock_guard lock(mutex_);
    if (approvedNotificationsRequestTask_) approvedNotificationsRequestTask_->cancel();
}

std::vector<ApprovedNotification> ApprovedNotificationsManager::getApprovedNotifications() {
    QMCancellationToken task;
    {
        // Cancelling the old token and storing the new one under one lock keeps two simultaneous
        // callers from both staying current. The stored copy is how cancel() reaches this fetch.
        std::lock_guard lock(mutex_);
        if (approvedNotificationsRequestTask_) approvedNotificationsRequestTask_->cancel();
        approvedNotificationsRequestTask_ = task;
    }
    try {
        // Runs without the lock: the fetch takes the same non-recursive mutex itself, and so does
        // cancel().
        return fetchApprovedNotifications(task);
    } catch (const ApprovedNotificationsCancelled&) {
        return {};
    } catch (const QMTransportError& error) {
        if (isCancellation(error)) return {};
        throw;
    }
}

std::vector<ApprovedNotification> ApprovedNotificationsManager::fetchApprovedNotifications(
    const QMCancellationToken& cancel) {
    const auto logger = Logger::shared();
    const auto check = [&] {
        if (cancel.isCancelled()) throw ApprovedNotificationsCancelled();
    };

    std::vector<QMApprovedFile> queue;
    {
        const auto info = storage_->computerRegisterInfo();
        queue = qmNetworkRequest_->sendApproveNotifications(storage_->requestServer(), info.computerId,
                                                            info.authKey, cancel);
    }

    std::vector<ApprovedNotification> result;
    // Entries the server will not send again: kept if this fetch ends early.
    std::vector<ApprovedNotification> acknowledged;
    const auto keepAcknowledged = [&] {
        if (acknowledged.empty()) return;
        std::lock_guard lock(mutex_);
        unreturned_.insert(unreturned_.end(), acknowledged.begin(), acknowledged.end());
    };

    try {
        // Catches a cancellation that came during the queue call, before anything is acknowledged.
        check();
        for (const auto& entry : queue) {
            std::optional<ApprovedNotification> item;
            const auto expiry = timeFormatter_->serverDateFromStringUTC(entry.expiry);
            // An expiry that cannot be parsed counts as none, so the entry is kept. One equal to
            // the current time has expired.
            if (!expiry || *expiry > clock_->now()) {
                item = ApprovedNotification{entry.payload, entry.notificationType};
                result.push_back(*item);
            } else {
                logger->debug("ApprovedNotifications: Expiration date " + standardDateDescription(*expiry) +
                              " has expired for file " + entry.payload);
            }

            logger->debug("ApprovedNotifications: Updating approved database...");
            const auto info = storage_->computerRegisterInfo();
            qmNetworkRequest_->sendUpdateApproveDatabase(storage_->requestServer(),
                                                         std::to_string(entry.trayPushNotificationQueueId),
                                                         info.computerId, info.authKey, cancel);
            // Recorded after the server accepted it and before the check, so a cancellation at
            // this point still keeps the item. If the call above throws, the item is left out, as
            // the server will send it again.
            if (item) acknowledged.push_back(*item);
            check();
        }
    } catch (...) {
        keepAcknowledged();
        throw;
    }

    // The exchange empties the list, so older items are delivered once, ahead of the new ones.
    std::lock_guard lock(mutex_);
    if (unreturned_.empty()) return result;
    std::vector<ApprovedNotification> all = std::exchange(unreturned_, {});
    all.insert(all.end(), result.begin(), result.end());
    return all;
}

}  // namespace qm::uiagent
