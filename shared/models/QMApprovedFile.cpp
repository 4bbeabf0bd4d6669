#include "shared/models/QMApprovedFile.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMApprovedFile QMApprovedFile::fromJSON(const QMJSONObject& json) {
    QMApprovedFile file;
    file.trayPushNotificationQueueId = json.required<std::int64_t>("trayPushNotificationQueueId");
    file.username = json.required<std::string>("username");
    file.notification = json.required<std::string>("notification");
    file.notificationType = json.required<QMNotificationType>("notificationType");
    file.payload = json.required<std::string>("payload");
    file.expiry = json.required<std::string>("expiry");
    file.frequencyInHours = json.required<std::int64_t>("frequencyInHours");
    file.lastTrayReceived = json.optional<std::string>("lastTrayReceived");
    return file;
}

}  // namespace qm
