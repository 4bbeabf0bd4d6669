/*
 * Describes an entry of the tray notification queue and the codes for its type. The entry is a
 * plain struct with defaults for its numbers and type, which fromJSON uses as its starting record.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/models/QMCodeTraits.h"

namespace qm {

class QMJSONObject;

// What a tray notification is about.
enum class QMNotificationType { unknown, execute, elevation, custom, vdiRunNow, storage };

template <>
struct QMCodeTraits<QMNotificationType> {
    using E = QMNotificationType;
    static constexpr std::string_view typeName = "QMNotificationType";
    // There is no entry for 0, although 0 is the underlying value of unknown, whose code is -1.
    // Convert through the table, not with a cast.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::execute, 1, "execute"},     {E::elevation, 2, "elevation"},
        {E::custom, 3, "custom"},    {E::vdiRunNow, 4, "vdiRunNow"}, {E::storage, 5, "storage"},
    };
    static constexpr std::optional<E> fallback = E::unknown;
    // Unlike the policy enumerations, this one is marked as not encoding; the entry itself offers
    // only fromJSON.
    static constexpr bool encodes = false;
};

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
