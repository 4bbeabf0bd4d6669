#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/models/QMCodes.h"

namespace qm {

class QMJSONObject;

// One entry of the computer's tray notification queue.
struct QMApprovedFile {
    std::int64_t trayPushNotificationQueueId = 0;
    std::string username;
    std::string notification;
    QMNotificationType notificationType = QMNotificationType::unknown;
    std::string payload;
    std::string expiry;  // server time, "yyyy-MM-dd'T'HH:mm:ss" in UTC
    std::int64_t frequencyInHours = 0;
    std::optional<std::string> lastTrayReceived;

    static QMApprovedFile fromJSON(const QMJSONObject& json);
};

}  // namespace qm
