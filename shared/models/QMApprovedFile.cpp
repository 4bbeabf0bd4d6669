/*
 * Reads a tray notification queue entry from JSON; a table pairs each key with its public member.
 */
#include "shared/models/QMApprovedFile.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMApprovedFile> {
    using F = QMApprovedFile;
    // The type of each member decides how its value is read, so changing one in the header changes
    // the JSON accepted here. The keys must match the sender's spelling.
    static constexpr auto list = std::tuple{
        field("trayPushNotificationQueueId", &F::trayPushNotificationQueueId),
        field("username", &F::username),
        field("notification", &F::notification),
        field("notificationType", &F::notificationType),
        field("payload", &F::payload),
        field("expiry", &F::expiry),
        field("frequencyInHours", &F::frequencyInHours),
        field("lastTrayReceived", &F::lastTrayReceived),
    };
};

QMApprovedFile QMApprovedFile::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApprovedFile());
}

}  // namespace qm
