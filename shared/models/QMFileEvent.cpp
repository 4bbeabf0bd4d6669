/*
 * Builds file events and gives them equality, hash and JSON through one field table. The table's
 * order is the order of the JSON members, and its marks decide which fields take part in
 * comparison. Reading starts from a blank event and fills it from the same table.
 */
#include "shared/models/QMFileEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMRecord.h"

namespace qm {

// Several neighbouring parameters are plain strings, such as policyName and policyAccessId, so
// swapped arguments still compile. The initializers follow the order of the member declarations,
// not that of the parameters.
QMFileEvent::QMFileEvent(std::string maintenanceId, bool isDirectory, QMPolicyActionId actionId,
                         QMEventActionType eventType, std::string policyName, std::string policyAccessId,
                         std::string path, int64_t fileSize, std::string timeStarted, std::string username,
                         std::string processPath, int32_t pid, std::optional<std::string> driveSerialNumber,
                         std::optional<std::string> fileDeviceType, QMEncryptionStatus encryptionStatus,
                         bool isEventMonitoredOnly)
    : maintenanceId_(std::move(maintenanceId)),
      policyAccessId_(std::move(policyAccessId)),
      path_(std::move(path)),
      processPath_(std::move(processPath)),
      policyName_(std::move(policyName)),
      timeStarted_(std::move(timeStarted)),
      username_(std::move(username)),
      driveSerialNumber_(std::move(driveSerialNumber)),
      fileDeviceType_(std::move(fileDeviceType)),
      fileSize_(fileSize),
      pid_(pid),
      isDirectory_(isDirectory),
      isEventMonitoredOnly_(isEventMonitoredOnly),
      actionId_(actionId),
      eventType_(eventType),
      encryptionStatus_(encryptionStatus) {}

template <>
struct QMRecordFields<QMFileEvent> {
    using E = QMFileEvent;
    // Seven fields are compared: path, processPath, username, driveSerialNumber, fileDeviceType,
    // isDirectory and actionId. A read and a write of the same file by the same process path and
    // user are therefore equal if the rest of these match, even with other times, sizes or pids.
    // Dropping a notCompared mark makes such repeats distinct.
    static constexpr auto list = std::tuple{
        field("maintenanceId", &E::maintenanceId_).notCompared(),
        field("policyAccessId", &E::policyAccessId_).notCompared(),
        field("path", &E::path_),
        field("processPath", &E::processPath_),
        field("policyName", &E::policyName_).notCompared(),
        field("timeStarted", &E::timeStarted_).notCompared(),
        field("username", &E::username_),
        field("driveSerialNumber", &E::driveSerialNumber_),
        field("fileDeviceType", &E::fileDeviceType_),
        field("fileSize", &E::fileSize_).notCompared(),
        field("pid", &E::pid_).notCompared(),
        field("isDirectory", &E::isDirectory_),
        field("isEventMonitoredOnly", &E::isEventMonitoredOnly_).notCompared(),
        field("actionId", &E::actionId_).encodedBy(asRawCode),
        field("eventType", &E::eventType_).encodedBy(asRawCode).notCompared(),
        field("encryptionStatus", &E::encryptionStatus_).encodedBy(asRawCode).notCompared(),
    };
};

bool QMFileEvent::operator==(const QMFileEvent& other) const {
    // Uses the same marks as the hash below, so equal events also hash alike.
    return recordEqual(*this, other);
}

size_t QMFileEvent::hashValue() const {
    return recordHash(*this);
}

nlohmann::ordered_json QMFileEvent::toJSON() const {
    return recordToJSON(*this);
}

QMFileEvent QMFileEvent::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMFileEvent());
}

}  // namespace qm
